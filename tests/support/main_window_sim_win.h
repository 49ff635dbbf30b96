// Test suites that drive the real main window over a simulated machine. The suite makes its image
// files (named with ImagePath, removed at the end), loads the machine from a machine-file text and
// opens the window over it; the window, the machine and the images go when the suite ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/form_main_win.h"
#include "platform/hw/hardware.h"
#include "sim/machine.h"
#include "tests/support/test_env.h"

class MainWindowSimTest : public ::testing::Test {
protected:
    // The folder of the test images (KVEX_WORK, or the current folder).
    static std::string WorkFolder() {
        std::string dir = TestPath("KVEX_WORK");
        return dir.empty() ? "." : dir;
    }
    // A file in the work folder, removed when the suite ends.
    static std::string ImagePath(const std::string& name) {
        images_.push_back(JoinPath(WorkFolder(), name));
        return images_.back();
    }
    // Builds the machine from a machine-file text (image paths relative to the work folder).
    static bool LoadMachine(const std::string& machineText) {
        std::string error;
        machine_ = new sim::Machine;
        bool loaded = machine_->LoadText(machineText, WorkFolder(), &error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }
    // Makes the machine (or `hardware`, standing in front of it; the suite then owns it) the
    // system's hardware and opens the main window.
    static void OpenMainWindow(hw::IHardware* hardware = nullptr) {
        hardware_ = hardware;
        hw::SetHardware(hardware ? hardware : machine_);
        kf::App()->Initialize();
        kf::App()->SetTitle(L"Replikon");
        form_ = CreateMainForm();
        kf::App()->MainForm = form_;
    }
    // Closes the window, takes the hardware away (and deletes `hardware`) and removes the images.
    static void CloseMainWindow() {
        delete form_;
        form_ = nullptr;
        hw::SetHardware(nullptr);
        delete hardware_;
        hardware_ = nullptr;
        delete machine_;
        machine_ = nullptr;
        for (const std::string& p : images_) std::remove(p.c_str());
        images_.clear();
    }
    static void TearDownTestSuite() { CloseMainWindow(); }

    static inline sim::Machine* machine_ = nullptr;
    static inline TFormMain* form_ = nullptr;
    static inline hw::IHardware* hardware_ = nullptr;
    static inline std::vector<std::string> images_;
};
