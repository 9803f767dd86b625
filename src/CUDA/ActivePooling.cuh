// Kernels and launchers of active pooling. A thread block serves one sample.
#pragma once

#include "CUDA/IOLayers.cuh"

namespace ztk {

template <typename T>
__global__ void ActivePooling_fp(const T *__restrict__ input_features, T *output_features, Int maxActive,
                                 Int nPlanes, const Int *__restrict__ rules, bool average) {
  reduceBlock(input_features, output_features, rules, blockIdx.x, maxActive, nPlanes, average);
}

template <typename T>
__global__ void ActivePooling_bp(T *d_input_features, const T *__restrict__ d_output_features, Int maxActive,
                                 Int nPlanes, const Int *__restrict__ rules, bool average) {
  spreadBlock(d_input_features, d_output_features, rules, blockIdx.x, maxActive, nPlanes, average);
}

template <typename Kernel, typename Sites, typename Samples>
void launchOverSamples(Kernel kernel, Sites sites, Samples samples, Int batchSize, Int maxActive, Int nPlanes,
                       const Int *rules, bool average) {
  const int64_t rowBatchSize = activePoolingChunk(maxActive), width = maxActive + 1;
  const std::shared_ptr<Int> rulesBuffer = allocateRulesBuffer(activePoolingBuffer);
  for (int64_t o = 0; o < batchSize; o += rowBatchSize) {
    const Int n = Int(std::min(rowBatchSize, batchSize - o));
    upload(rulesBuffer.get(), rules + o * width, n * width);
    launch(kernel, dim3(n), dim3(std::min(nPlanes, 32)), sites, samples + o * nPlanes, maxActive, nPlanes,
           rulesBuffer.get(), average);
  }
}

template <typename T>
void ActivePooling_ForwardPass(const T *input_features, T *output_features, Int batchSize, Int maxActive,
                               Int nPlanes, const Int *rules, bool average) {
  launchOverSamples(ActivePooling_fp<T>, input_features, output_features, batchSize, maxActive, nPlanes,
                    rules, average);
}

template <typename T>
void ActivePooling_BackwardPass(T *d_input_features, const T *d_output_features, Int batchSize, Int maxActive,
                                Int nPlanes, const Int *rules, bool average) {
  launchOverSamples(ActivePooling_bp<T>, d_input_features, d_output_features, batchSize, maxActive, nPlanes,
                    rules, average);
}

} // namespace ztk
