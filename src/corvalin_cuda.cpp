// The entry functions that do not depend on a dimension.
#include "corvalin_cuda.h"

namespace ztk {

// The answer is fixed when this source is compiled, by the same macro that PATH_FOR tests. True
// means that GPU paths were built in, not that a device is present. The templates of the header
// are compiled wherever they are used, so the macro must be set alike for every source that
// includes it, or this answer would not fit them.
bool is_cuda_build() {
#ifdef ZTK_WITH_CUDA
  return true;
#else
  return false;
#endif
}

double AffineReluTrivialConvolution_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                 const Tensor &affineWeight, const Tensor &affineBias,
                                                 const Tensor &convWeight) {
  // PATH_FOR yields a function pointer, and the list after it is the call. The double comes back
  // from the chosen path unchanged.
  return PATH_FOR(input_features, AffineReluTrivialConvolution_updateOutput<float>)(
      input_features, output_features, affineWeight, affineBias, convWeight);
}

void AffineReluTrivialConvolution_backward(const Tensor &input_features, Tensor &d_input_features,
                                           const Tensor &d_output_features, const Tensor &affineWeight,
                                           Tensor &d_affineWeight, const Tensor &affineBias,
                                           Tensor &d_affineBias, const Tensor &convWeight,
                                           Tensor &d_convWeight, bool additiveGrad) {
  // The gradient that comes in picks the path, not input_features. The line break hides a single
  // call: with a semicolon after PATH_FOR(...) the code could still compile, but the pointer would
  // be dropped and no path would run.
  PATH_FOR(d_output_features, AffineReluTrivialConvolution_backward<float>)
  (input_features, d_input_features, d_output_features, affineWeight, d_affineWeight, affineBias,
   d_affineBias, convWeight, d_convWeight, additiveGrad);
}

void BatchwiseMultiplicativeDropout_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                 const Tensor &noise, double alpha) {
  // The paths are instantiated for float, so alpha is narrowed first. A 0.1 arrives as a double
  // and goes on as about 0.1000000015.
  PATH_FOR(input_features, BatchwiseMultiplicativeDropout_updateOutput<float>)
  (input_features, output_features, noise, float(alpha));
}

void BatchwiseMultiplicativeDropout_updateGradInput(const Tensor &input_features, Tensor &d_input_features,
                                                    const Tensor &d_output_features, const Tensor &noise,
                                                    double alpha) {
  PATH_FOR(d_output_features, BatchwiseMultiplicativeDropout_updateGradInput<float>)
  (input_features, d_input_features, d_output_features, noise, float(alpha));
}

void BatchNormalization_updateOutput(const Tensor &input_features, Tensor &output_features, Tensor &saveMean,
                                     Tensor &saveInvStd, Tensor &runningMean, Tensor &runningVar,
                                     const Tensor &weight, const Tensor &bias, double eps, double momentum,
                                     bool train, double leakiness) {
  // Narrowing can turn a tiny number into zero: an eps of 1e-50 lies below the smallest float and
  // would reach the path as 0, while 1e-4 only loses digits.
  PATH_FOR(input_features, BatchNormalization_updateOutput<float>)
  (input_features, output_features, saveMean, saveInvStd, runningMean, runningVar, weight, bias, float(eps),
   float(momentum), train, float(leakiness));
}

void BatchNormalization_backward(const Tensor &input_features, Tensor &d_input_features,
                                 const Tensor &output_features, Tensor &d_output_features,
                                 const Tensor &saveMean, const Tensor &saveInvStd, const Tensor &runningMean,
                                 const Tensor &runningVar, const Tensor &weight, const Tensor &bias,
                                 Tensor &d_weight, Tensor &d_bias, double leakiness) {
  // eps, momentum and train are not passed, so the path has only the saved and running tensors to
  // tell it how the forward call normalized.
  PATH_FOR(d_output_features, BatchNormalization_backward<float>)
  (input_features, d_input_features, output_features, d_output_features, saveMean, saveInvStd, runningMean,
   runningVar, weight, bias, d_weight, d_bias, float(leakiness));
}

void LeakyReLU_updateOutput(const Tensor &input_features, Tensor &output_features, double alpha) {
  PATH_FOR(input_features, LeakyReLU_updateOutput<float>)(input_features, output_features, float(alpha));
}

void LeakyReLU_updateGradInput(const Tensor &input_features, Tensor &d_input_features,
                               const Tensor &d_output_features, double alpha) {
  // alpha is narrowed just as in LeakyReLU_updateOutput, so equal doubles give both directions the
  // same float.
  PATH_FOR(d_output_features, LeakyReLU_updateGradInput<float>)
  (input_features, d_input_features, d_output_features, float(alpha));
}

double NetworkInNetwork_updateOutput(const Tensor &input_features, Tensor &output_features,
                                     const Tensor &weight, const Tensor &bias) {
  return PATH_FOR(input_features, NetworkInNetwork_updateOutput<float>)(input_features, output_features,
                                                                        weight, bias);
}

void NetworkInNetwork_updateGradInput(Tensor &d_input_features, const Tensor &d_output_features,
                                      const Tensor &weight) {
  PATH_FOR(d_output_features, NetworkInNetwork_updateGradInput<float>)
  (d_input_features, d_output_features, weight);
}

void NetworkInNetwork_accGradParameters(const Tensor &input_features, const Tensor &d_output_features,
                                        Tensor &d_weight, Tensor &d_bias) {
  PATH_FOR(d_output_features, NetworkInNetwork_accGradParameters<float>)
  (input_features, d_output_features, d_weight, d_bias);
}

void CopyFeaturesHelper_updateOutput(const Tensor &rules, const Tensor &context, Tensor &Context) {
  // rules does not take part in the choice. Only context is asked for its device, and the path
  // receives rules as it is.
  PATH_FOR(context, CopyFeaturesHelper_updateOutput<float>)(rules, context, Context);
}

void CopyFeaturesHelper_updateGradInput(const Tensor &rules, Tensor &dcontext, const Tensor &dContext) {
  PATH_FOR(dContext, CopyFeaturesHelper_updateGradInput<float>)(rules, dcontext, dContext);
}

} // namespace ztk

// For the tests and the benchmark, which reach it through ctypes, as they reach the emulator.
extern "C" [[gnu::visibility("default")]] bool ztkPinHostConvolutions(const char *engine) {
  // C linkage keeps the name unmangled, so ctypes finds it under this spelling, and the attribute
  // exports it even from a library built with hidden symbols. ctypes passes a bytes object as
  // const char *, and reads the result as an int unless restype is set to c_bool.
  return ztk::pinHostConvolutions(engine);
}
