// Busy threads that keep every core occupied while a test runs, so that the
// threads under test are preempted at arbitrary points.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace pmtest {

class busy_load {
  public:
    // One spinning thread per core (at least one).
    busy_load()
    {
        const unsigned cores = std::thread::hardware_concurrency();
        for (unsigned k = 0; k < (cores == 0 ? 1 : cores); ++k) {
            spinners.emplace_back([this] {
                unsigned long turns = 0;
                while (!done.load(std::memory_order_relaxed)) {
                    ++turns;
                    if (turns % 4096 == 0) {
                        // Now and then give way, so that the scheduler moves
                        // threads between cores at varying moments.
                        std::this_thread::yield();
                    }
                }
            });
        }
    }
    ~busy_load()
    {
        done.store(true);
        for (auto& spinner : spinners) {
            spinner.join();
        }
    }
    busy_load(const busy_load&) = delete;
    busy_load& operator=(const busy_load&) = delete;

  private:
    std::atomic<bool> done{false};
    std::vector<std::thread> spinners;
};

} // namespace pmtest
