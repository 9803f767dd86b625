// The emulator is only worth trusting if it shows the faults that it is there to show.
#include "Device.h"

#include "CUDA/Launch.cuh"
#include "CUDA/Tiles.cuh"
#include "Sites.h"

#include <c10/core/Event.h>
#include <c10/core/StreamGuard.h>
#include <c10/core/impl/VirtualGuardImpl.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace ztk {
namespace {

constexpr c10::DeviceType host = c10::DeviceType::CPU;
const c10::Stream defaultStream(c10::Stream::DEFAULT, c10::Device(host, -1));

/// Queues with the default stream as the current one, as a program does that knows no other.
class Emulator : public testing::Test {
  const c10::StreamGuard onDefaultStream{defaultStream};
};
using Launch = Emulator;

/// Each thread reads what the next one wrote.
template <bool synchronise> void rotate(float *seen) {
  auto &cells = blockShared<float[2]>();
  cells[threadIdx.x] = 1;
  if (synchronise)
    __syncthreads();
  seen[2 * blockIdx.x + threadIdx.x] = cells[1 - threadIdx.x];
}

TEST_F(Emulator, ShowsAMissingBarrierFromBothSides) {
  std::vector<float> seen(2 * 64);
  launch(rotate<true>, dim3(64), dim3(2), seen.data());
  cudaDeviceSynchronize();
  EXPECT_EQ(seen, std::vector(2 * 64, 1.f));

  launch(rotate<false>, dim3(64), dim3(2), seen.data());
  cudaDeviceSynchronize();
  std::array<int, 2> unwritten{};
  for (std::size_t i = 0; i < seen.size(); ++i)
    unwritten[i % 2] += std::isnan(seen[i]);
  EXPECT_EQ(unwritten, (std::array{32, 32}));
}

TEST_F(Emulator, ReportsABarrierThatSomeThreadsMiss) {
  const auto kernel = +[] {
    if (threadIdx.x)
      __syncthreads();
  };
  launch(kernel, dim3(1), dim3(2));
  expectRefusal("missed a barrier", [&] { checkCuda(cudaDeviceSynchronize(), "running the kernels"); });
}

TEST_F(Emulator, RunsALaunchOnlyWhenTheHostWaitsForIt) {
  const auto kernel = +[](int *runs) { atomicAdd(runs, 1); };
  int runs = 0, from = 0, to = 0;
  launch(kernel, dim3(3), dim3(1), &runs);
  EXPECT_EQ(runs, 0);
  upload(&to, &from, 1);
  EXPECT_EQ(runs, 3);
}

struct SomeTiles {
  Tile<float, 32> floats;
  Tile<float, 32, Layout::turned> turned;
  Tile<double, 16> doubles;
};

TEST_F(Emulator, CountsTheWaysOfTheBankConflictOfEachWarpAccessToATile) {
  const auto kernel = +[] {
    auto &tiles = blockShared<SomeTiles>();
    const Int lane = threadIdx.x;
    tiles.floats(lane, 0) = 0;                  // A column: one bank.
    tiles.floats(0, lane) = tiles.floats(1, 1); // A row, after one word for all.
    tiles.turned(lane, 0) = 0;                  // A column, spread over the banks.
    tiles.doubles(lane % 16, 0) = 0; // A column again, served by half-warps, in two banks for each lane.
  };
  emulatorFollowTiles(true);
  launch(kernel, dim3(2), dim3(32));
  cudaDeviceSynchronize();
  emulatorFollowTiles(false);
  std::map<std::pair<int, int>, int> found; // (bytes, ways): accesses
  std::istringstream lines(emulatorTakeBankWays());
  for (std::string line; std::getline(lines, line);) {
    int bytes = 0, ways = 0, count = 0;
    std::sscanf(line.substr(line.find('|')).c_str(), "|%d|%d|%d", &bytes, &ways, &count);
    found[{bytes, ways}] += count;
  }
  EXPECT_EQ(found, (std::map<std::pair<int, int>, int>{{{4, 32}, 2}, {{4, 1}, 6}, {{8, 16}, 2}}));
}

TEST_F(Launch, SkipsEmptyShapesAndRaisesOnOversizedOnes) {
  const auto kernel = +[] { ADD_FAILURE() << "this kernel must not run"; };
  for (const auto &[grid, block] : {std::pair(dim3(0), dim3(1)), {dim3(1), dim3(4, 0)}}) {
    EXPECT_EQ(enqueue(kernel, grid, block), badLaunchShape);
    launch(kernel, grid, block);
  }
  for (const auto &shape : {std::pair(dim3(1, 1, 65536), dim3(1)), {dim3(1), dim3(32, 33)}})
    expectRefusal("CUDA error while launching", [&] { launch(kernel, shape.first, shape.second); });
}

TEST(Streams, QueueNothingUntilTheDefaultStreamWaitsForTheCurrentOneAfterItsLastWork) {
  const c10::impl::VirtualGuardImpl guard(host);
  const c10::Stream current = guard.getStream(c10::Device(host));
  ASSERT_NE(current, defaultStream);
  const auto wait = [](const c10::Stream &waiting, const c10::Stream &waitedFor) {
    c10::Event event(host);
    event.record(waitedFor);
    event.block(waiting);
  };
  const auto kernel = +[] {};
  int from = 0, to = 0;
  const auto expectRefused = [&] {
    for (const auto &queue : std::initializer_list<std::function<void()>>{
             [&] { launch(kernel, dim3(1), dim3(1)); }, [&] { upload(&to, &from, 1); }})
      expectRefusal("has not waited for PyTorch's current stream", queue);
  };

  expectRefused();
  wait(defaultStream, current);
  launch(kernel, dim3(1), dim3(1));
  upload(&to, &from, 1);
  // From here on the current stream works with what the default stream left it.
  wait(current, defaultStream);
  expectRefused();
  wait(defaultStream, current);
  {
    // Another current stream has work of its own.
    const c10::StreamGuard other(c10::Stream(c10::Stream::UNSAFE, current.device(), current.id() + 1));
    expectRefused();
  }
  expectRefused();
  {
    const c10::StreamGuard onDefaultStream(defaultStream);
    launch(kernel, dim3(1), dim3(1));
  }
  expectRefused();

  // A kernel's error, raised by the current stream's wait, leaves that stream going on all the same.
  wait(defaultStream, current);
  const auto missesABarrier = +[] {
    if (threadIdx.x)
      __syncthreads();
  };
  launch(missesABarrier, dim3(1), dim3(2));
  try {
    wait(current, defaultStream);
    ADD_FAILURE() << "the kernel's error was not raised";
  } catch (const c10::Error &error) {
    EXPECT_PRED_FORMAT2(testing::IsSubstring, "missed a barrier", error.what());
  }
  expectRefused();
}

} // namespace
} // namespace ztk
