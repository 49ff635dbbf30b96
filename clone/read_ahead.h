// The source side of a copy runs ahead on an I/O thread: requests are read in their order into
// two buffers in turn, so a read is in flight while the caller writes the previous one. The
// thread only reads (no window, progress or recovery calls); everything else stays with the
// caller, which takes a buffer, uses it and hands it back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class clReadAhead {
public:
    struct Request {
        uint64_t Sector;
        uint32_t Count;
    };
    // read(sector, buffer, count): a plain read, true when every sector came back.
    using ReadFn = std::function<bool(uint64_t, void*, uint32_t)>;
    // Called about every 20 ms while the caller waits; false stops the wait.
    using IdleFn = std::function<bool()>;

    clReadAhead() = default;
    clReadAhead(const clReadAhead&) = delete;
    clReadAhead& operator=(const clReadAhead&) = delete;
    // Stops the thread and waits for it.
    ~clReadAhead();

    // Starts reading requests in order, request k into buffers[k % 2]; false when no thread
    // could be made (nothing was started).
    bool Start(ReadFn read, std::vector<Request> requests, uint8_t* buffer0, uint8_t* buffer1);
    enum class Result { Read, Failed, Stopped };
    // Waits until request k (the next one not yet taken) has been read; Stopped when idle said
    // so. The buffer is the caller's until Release(k).
    Result Take(size_t k, const IdleFn& idle);
    // The buffer of request k may be read into again.
    void Release(size_t k);
    // Waits until the thread is not reading and keeps it from starting another read until the
    // next Release: the caller may use the source itself meanwhile.
    void Pause();
    // Ends the reading after the request in flight and waits for the thread.
    void Stop();

private:
    void Run();

    ReadFn read_;
    std::vector<Request> requests_;
    uint8_t* buffers_[2] = {nullptr, nullptr};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t read_count_ = 0;     // requests read (or failed)
    size_t released_ = 0;       // requests whose buffer was handed back
    bool ok_[2] = {false, false};
    bool reading_ = false;
    bool paused_ = false;
    bool stop_ = false;
};
