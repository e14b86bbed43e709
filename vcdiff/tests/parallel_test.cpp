#include "vcdiff/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>
#include <vector>

namespace lumbrake::vcdiff {
namespace {

// What one job saw: when it started and ended on a shared clock of steps.
struct Trace {
  int started = -1;
  int ended = -1;
};

TEST(JobQueueTest, RunsEveryJobAndTheJobsOfAChainOneAfterTheOther) {
  // Three chains of jobs posted in turn, as the decoder posts the sections of its windows; the
  // jobs sleep a little so that the helpers and the waiting thread overlap.
  constexpr std::size_t kChains = 3;
  constexpr std::size_t kJobs = 60;
  for (const std::size_t helpers : {0, 1, 3}) {
    SCOPED_TRACE(helpers);
    std::atomic<int> clock{0};
    std::deque<JobQueue::Job> jobs(kJobs);
    std::vector<Trace> traces(kJobs);
    {
      JobQueue queue(helpers);
      for (std::size_t i = 0; i < kJobs; ++i) {
        jobs[i].task = [&clock, &trace = traces[i], i] {
          trace.started = clock++;
          std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
          trace.ended = clock++;
        };
        // The jobs of chains 0 and 1 run in turn within their chain; every third job is free.
        if (i % kChains != 2) jobs[i].chain = i % kChains;
        queue.post(jobs[i]);
      }
      for (const JobQueue::Job& job : jobs) queue.wait(job);
      for (std::size_t i = 0; i < kJobs; ++i) {
        EXPECT_GE(traces[i].ended, 0) << "job " << i;
        if (jobs[i].chain && i >= kChains) {
          EXPECT_GT(traces[i].started, traces[i - kChains].ended) << "job " << i;
        }
      }
    }
  }
}

TEST(JobQueueTest, ANewChainPostedWhileAChainedJobRunsKeepsItsChainGoing) {
  // The helper runs the first job of chain 0 while this thread posts a job of chain 5, which
  // makes room for more chains, and then the second job of chain 0. A queue that kept its
  // place in the chains across the first job would never start the second. Run on a thread of
  // its own, so that such a queue fails the test instead of hanging it.
  std::atomic<bool> first_started{false};
  std::atomic<bool> release{false};
  auto run = std::async(std::launch::async, [&] {
    std::deque<JobQueue::Job> jobs(3);
    JobQueue queue(1);
    jobs[0].chain = 0;
    jobs[0].task = [&] {
      first_started = true;
      while (!release) std::this_thread::yield();
    };
    queue.post(jobs[0]);
    while (!first_started) std::this_thread::yield();
    jobs[1].chain = 5;
    jobs[1].task = [] {};
    queue.post(jobs[1]);
    jobs[2].chain = 0;
    jobs[2].task = [] {};
    queue.post(jobs[2]);
    release = true;
    for (const JobQueue::Job& job : jobs) queue.wait(job);
  });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the second job of chain 0 never started";
    std::_Exit(1);  // the queue's threads cannot be joined
  }
}

TEST(JobQueueTest, DestroyingTheQueueWaitsForTheRunningJobAndDropsTheQueuedOnes) {
  // Without helpers nothing runs until a thread waits.
  std::atomic<int> ran{0};
  {
    std::deque<JobQueue::Job> jobs(5);
    JobQueue queue(0);
    for (JobQueue::Job& job : jobs) {
      job.task = [&ran] { ++ran; };
      queue.post(job);
    }
  }
  EXPECT_EQ(ran, 0);

  // A job that a helper has started is finished before the destructor returns.
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    JobQueue::Job job;
    job.task = [&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    };
    JobQueue queue(1);
    queue.post(job);
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lumbrake::vcdiff
