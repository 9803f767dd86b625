// The GPU translation unit: every kernel, and the launcher instances that the module uses.
//
// Kernels mark the inputs that they only read __restrict__, so that these take the read-only data cache: the
// operators never hand a kernel a destination that overlaps an input. The leaky ReLU may work in place, and
// batch normalization rewrites the output gradient that it reads, so their kernels are left unmarked.
#include "CUDA/ActivePooling.cuh"
#include "CUDA/AffineReluTrivialConvolution.cuh"
#include "CUDA/AveragePooling.cuh"
#include "CUDA/BatchNormalization.cuh"
#include "CUDA/BatchwiseMultiplicativeDropout.cuh"
#include "CUDA/Convolution.cuh"
#include "CUDA/Deconvolution.cuh"
#include "CUDA/IOLayers.cuh"
#include "CUDA/LeakyReLU.cuh"
#include "CUDA/MaxPooling.cuh"
#include "CUDA/SparseToDense.cuh"
#include "CUDA/UnPooling.cuh"

namespace ztk {

#define INSTANTIATE(launcher) template decltype(launcher) launcher

INSTANTIATE(dConvolution_forward2<float>);
INSTANTIATE(dConvolution_backward_dW2<float>);
INSTANTIATE(dDeconvolution_forward2<float>);
INSTANTIATE(dDeconvolution_backward_dW2<float>);
INSTANTIATE(Convolution_fp_bias<float>);
INSTANTIATE(Convolution_bp_bias<float>);
INSTANTIATE(InputLayer_fp<float>);
INSTANTIATE(InputLayer_bp<float>);
INSTANTIATE(cuda_MaxPooling_ForwardPass<float>);
INSTANTIATE(cuda_MaxPooling_BackwardPass<float>);
INSTANTIATE(cuda_AveragePooling_ForwardPass<float>);
INSTANTIATE(cuda_AveragePooling_BackwardPass<float>);
INSTANTIATE(cuda_UnPooling_ForwardPass<float>);
INSTANTIATE(cuda_UnPooling_BackwardPass<float>);
INSTANTIATE(ActivePooling_ForwardPass<float>);
INSTANTIATE(ActivePooling_BackwardPass<float>);
INSTANTIATE(cuda_SparseToDense_ForwardPass<float>);
INSTANTIATE(cuda_SparseToDense_BackwardPass<float>);
INSTANTIATE(cuda_CopyFeaturesHelper_ForwardPass<float>);
INSTANTIATE(cuda_CopyFeaturesHelper_BackwardPass<float>);
INSTANTIATE(bn_f<float>);
INSTANTIATE(bn_b<float>);
INSTANTIATE(bmd_f<float>);
INSTANTIATE(bmd_b<float>);
INSTANTIATE(LeakyReLU_fp<float>);
INSTANTIATE(LeakyReLU_bp<float>);
INSTANTIATE(dAffineReluTrivialConvolution_forward<float>);
INSTANTIATE(dAffineReluTrivialConvolution_backward_dW<float>);

// Exported for native callers. No operator uses them.
INSTANTIATE(dConvolution_forward<double>);
INSTANTIATE(dDeconvolution_forward<double>);
INSTANTIATE(dAffineReluTrivialConvolution_forward<double>);

} // namespace ztk
