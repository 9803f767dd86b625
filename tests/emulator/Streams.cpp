// PyTorch's view of the emulated device, whose tensors are host tensors. PyTorch's own work on them is done
// at once, so the host is what stands in for PyTorch's current stream, which differs from the default stream
// as under torch.cuda.stream. The default stream is the emulator's queue of launches: an event recorded there
// is a place in the queue, and the host waits for it by running the queue that far.
//
// Since the host's work is done before the queue's wait for it, that wait costs nothing here, and its absence
// would show nowhere. So the queue takes launches and uploads only after it has waited for the current
// stream, and again after each time the current stream waited for the queue, or another became current: the
// current stream goes on from there with work of its own, which the queue has to wait for before it reads
// what that work wrote.
#include "Device.h"

#include <c10/core/Event.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/core/impl/VirtualGuardImpl.h>

#include <utility>

namespace emulator {
namespace {

using c10::Device, c10::DeviceIndex, c10::Stream, c10::StreamId;

constexpr c10::DeviceType host = c10::DeviceType::CPU;

/// Where the event was recorded, and the number of launches queued then.
struct Mark {
  StreamId stream;
  uint64_t launches;
};

/// PyTorch's own guard of the host, which serves all that does not concern streams. Read before it is
/// replaced.
const c10::impl::DeviceGuardImplInterface *const hostGuard = c10::impl::getDeviceGuardImpl(host);

class Streams final : public c10::impl::DeviceGuardImplInterface {
public:
  c10::DeviceType type() const override { return host; }
  Device exchangeDevice(Device device) const override { return hostGuard->exchangeDevice(device); }
  Device getDevice() const override { return hostGuard->getDevice(); }
  void setDevice(Device device) const override { hostGuard->setDevice(device); }
  void uncheckedSetDevice(Device device) const noexcept override { hostGuard->uncheckedSetDevice(device); }
  DeviceIndex deviceCount() const noexcept override { return hostGuard->deviceCount(); }

  Stream getStream(Device) const noexcept override { return Stream(Stream::UNSAFE, device(), current); }
  Stream getDefaultStream(Device) const override { return Stream(Stream::DEFAULT, device()); }
  Stream exchangeStream(Stream stream) const noexcept override {
    if (stream.id() != current)
      orderAfterCurrentStream(isQueue(stream));
    return Stream(Stream::UNSAFE, device(), std::exchange(current, stream.id()));
  }

  void record(void **event, const Stream &stream, DeviceIndex, c10::EventFlag) const override {
    if (!*event)
      *event = new Mark;
    // The host's work is done by now.
    *static_cast<Mark *>(*event) = {stream.id(), isQueue(stream) ? queued() : 0};
  }
  void block(void *event, const Stream &stream) const override {
    const Mark &mark = *static_cast<const Mark *>(event);
    if (isQueue(stream)) {
      if (mark.stream == current)
        orderAfterCurrentStream(true);
      return;
    }
    // The current stream goes on from here even where the wait raises a kernel's error, so the order is
    // taken before.
    if (stream.id() == current)
      orderAfterCurrentStream(false);
    wait(mark.launches);
  }
  bool queryEvent(void *event) const override {
    return !event || static_cast<const Mark *>(event)->launches <= done();
  }
  void destroyEvent(void *event, DeviceIndex) const noexcept override { delete static_cast<Mark *>(event); }

  bool queryStream(const Stream &stream) const override { return !isQueue(stream) || done() == queued(); }
  void synchronizeStream(const Stream &stream) const override {
    if (isQueue(stream))
      wait(queued());
  }

private:
  static Device device() { return Device(host, -1); }
  static bool isQueue(const Stream &stream) { return stream.id() == 0; }

  static void wait(uint64_t launches) {
    const cudaError_t error = runUpTo(launches);
    TORCH_CHECK(error == cudaSuccess,
                "CUDA error while waiting for the kernels: ", cudaGetErrorString(error));
  }

  /// PyTorch's current stream is a thread's own.
  static inline thread_local StreamId current = 1;
};

// Loaded after PyTorch, so it takes the place of the host's own, which knows no streams.
C10_REGISTER_GUARD_IMPL(CPU, Streams);

} // namespace
} // namespace emulator

void emulatorWaitForCurrentStream() {
  const c10::impl::VirtualGuardImpl guard(emulator::host);
  c10::Event event(emulator::host);
  event.record(guard.getStream(c10::Device(emulator::host)));
  event.block(guard.getDefaultStream(c10::Device(emulator::host)));
}
