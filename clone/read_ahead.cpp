#include "clone/read_ahead.h"

#include <chrono>
#include <system_error>
#include <utility>

clReadAhead::~clReadAhead() { Stop(); }

bool clReadAhead::Start(ReadFn read, std::vector<Request> requests, uint8_t* buffer0, uint8_t* buffer1) {
    Stop();
    read_ = std::move(read);
    requests_ = std::move(requests);
    buffers_[0] = buffer0;
    buffers_[1] = buffer1;
    read_count_ = 0;
    released_ = 0;
    reading_ = false;
    paused_ = false;
    stop_ = false;
    try {
        thread_ = std::thread(&clReadAhead::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void clReadAhead::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t k = 0; k < requests_.size(); ++k) {
        // Request k goes where request k - 2 was: it waits until that buffer is handed back.
        changed_.wait(lock, [&] { return stop_ || (!paused_ && k < released_ + 2); });
        if (stop_) break;
        reading_ = true;
        lock.unlock();
        const bool ok = read_(requests_[k].Sector, buffers_[k % 2], requests_[k].Count);
        lock.lock();
        reading_ = false;
        ok_[k % 2] = ok;
        read_count_ = k + 1;
        changed_.notify_all();
    }
    reading_ = false;
    changed_.notify_all();
}

clReadAhead::Result clReadAhead::Take(size_t k, const IdleFn& idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (read_count_ <= k) {
        if (!thread_.joinable() || stop_) return Result::Stopped;
        if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return read_count_ > k; })) break;
        if (idle) {
            lock.unlock();
            const bool go_on = idle();
            lock.lock();
            if (!go_on) return Result::Stopped;
        }
    }
    return ok_[k % 2] ? Result::Read : Result::Failed;
}

void clReadAhead::Release(size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (k + 1 > released_) released_ = k + 1;
    paused_ = false;
    changed_.notify_all();
}

void clReadAhead::Pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    changed_.wait(lock, [&] { return !reading_; });
}

void clReadAhead::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}
