// The Python module. Every name is bound to the native function of that name, with nothing in between.
#include "corvalin_cuda.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

namespace ztk {
namespace {

/// Takes the object by reference. As the pointer that pybind11 would pass, it could be None.
template <typename Result, typename Class, typename... Parameters>
auto method(Result (Class::*member)(Parameters...)) {
  // The member pointer is captured by value, and pybind11 reads the argument types from the
  // signature of the lambda. Class & makes pybind11 turn None away before the call. The pattern
  // matches only member functions that are not const. The return type is deduced, so a reference
  // returned by a member would be copied into a value.
  return [member](Class &self, Parameters... arguments) { return (self.*member)(arguments...); };
}

/// One class, and its overload of every function that takes a Metadata.
template <Int Dimension> void dimension(pybind11::module_ &m, const char *name) {
  using M = Metadata<Dimension>;
  // The class is registered before the functions below, so that pybind11 already knows its Python
  // name when it writes their signatures. With no holder named, pybind11 uses std::unique_ptr: an
  // object made in Python owns its Metadata and deletes it.
  pybind11::class_<M>(m, name)
      .def(pybind11::init<>())
      .def("clear", method(&M::clear))
      .def("setInputSpatialSize", method(&M::setInputSpatialSize))
      .def("batchAddSample", method(&M::batchAddSample))
      .def("setInputSpatialLocation", method(&M::setInputSpatialLocation))
      .def("setInputSpatialLocations", method(&M::setInputSpatialLocations))
      .def("getSpatialLocations", method(&M::getSpatialLocations))
      .def("getBatchSize", method(&M::getBatchSize))
      .def("createMetadataForDenseToSparse", method(&M::createMetadataForDenseToSparse))
      .def("sparsifyMetadata", method(&M::sparsifyMetadata))
      .def("appendMetadata", method(&M::appendMetadata))
      .def("sparsifyCompare", method(&M::sparsifyCompare))
      .def("addSampleFromThresholdedTensor", method(&M::addSampleFromThresholdedTensor))
      .def("generateRuleBooks3s2", method(&M::generateRuleBooks3s2))
      .def("generateRuleBooks2s2", method(&M::generateRuleBooks2s2))
      .def("compareSparseHelper", method(&M::compareSparseHelper))
      .def("copyFeaturesHelper", method(&M::copyFeaturesHelper));

  // Taking the address compiles the function for this Dimension, and with it the paths that
  // PATH_FOR names inside. No argument names are given here or below, so Python has to pass the
  // arguments by position.
  m.def("ActivePooling_updateOutput", &ActivePooling_updateOutput<Dimension>);
  m.def("ActivePooling_updateGradInput", &ActivePooling_updateGradInput<Dimension>);
  m.def("AveragePooling_updateOutput", &AveragePooling_updateOutput<Dimension>);
  m.def("AveragePooling_updateGradInput", &AveragePooling_updateGradInput<Dimension>);
  m.def("Convolution_updateOutput", &Convolution_updateOutput<Dimension>);
  m.def("Convolution_backward", &Convolution_backward<Dimension>);
  m.def("RandomizedStrideConvolution_updateOutput", &RandomizedStrideConvolution_updateOutput<Dimension>);
  m.def("RandomizedStrideConvolution_backward", &RandomizedStrideConvolution_backward<Dimension>);
  m.def("Deconvolution_updateOutput", &Deconvolution_updateOutput<Dimension>);
  m.def("Deconvolution_backward", &Deconvolution_backward<Dimension>);
  // Both Metadata arguments have this Dimension, so a Metadata_2 together with a Metadata_3 fits
  // no overload and raises a TypeError.
  m.def("FullConvolution_updateOutput", &FullConvolution_updateOutput<Dimension>);
  m.def("FullConvolution_backward", &FullConvolution_backward<Dimension>);
  m.def("MaxPooling_updateOutput", &MaxPooling_updateOutput<Dimension>);
  m.def("MaxPooling_updateGradInput", &MaxPooling_updateGradInput<Dimension>);
  m.def("RandomizedStrideMaxPooling_updateOutput", &RandomizedStrideMaxPooling_updateOutput<Dimension>);
  m.def("RandomizedStrideMaxPooling_updateGradInput", &RandomizedStrideMaxPooling_updateGradInput<Dimension>);
  m.def("SparseToDense_updateOutput", &SparseToDense_updateOutput<Dimension>);
  m.def("SparseToDense_updateGradInput", &SparseToDense_updateGradInput<Dimension>);
  m.def("SubmanifoldConvolution_updateOutput", &SubmanifoldConvolution_updateOutput<Dimension>);
  m.def("SubmanifoldConvolution_backward", &SubmanifoldConvolution_backward<Dimension>);
  m.def("PermutohedralSubmanifoldConvolution_updateOutput",
        &PermutohedralSubmanifoldConvolution_updateOutput<Dimension>);
  m.def("PermutohedralSubmanifoldConvolution_backward",
        &PermutohedralSubmanifoldConvolution_backward<Dimension>);
  m.def("InputLayer_updateOutput", &InputLayer_updateOutput<Dimension>);
  m.def("InputLayer_updateGradInput", &InputLayer_updateGradInput<Dimension>);
  m.def("OutputLayer_updateOutput", &OutputLayer_updateOutput<Dimension>);
  m.def("OutputLayer_updateGradInput", &OutputLayer_updateGradInput<Dimension>);
  m.def("BLInputLayer_updateOutput", &BLInputLayer_updateOutput<Dimension>);
  m.def("BLInputLayer_updateGradInput", &BLInputLayer_updateGradInput<Dimension>);
  m.def("BLOutputLayer_updateOutput", &BLOutputLayer_updateOutput<Dimension>);
  m.def("BLOutputLayer_updateGradInput", &BLOutputLayer_updateGradInput<Dimension>);
  m.def("UnPooling_updateOutput", &UnPooling_updateOutput<Dimension>);
  m.def("UnPooling_updateGradInput", &UnPooling_updateGradInput<Dimension>);
}

} // namespace
} // namespace ztk

// The name has to match that of the extension file, since Python looks for PyInit_ZTK in it. An
// exception in this body, such as a failed import of torch, makes the import of the module fail.
PYBIND11_MODULE(ZTK, m) {
  using namespace ztk;
  // Tensors cannot cross the boundary before PyTorch has set up their Python type.
  pybind11::module_::import("torch");

  // Each call adds one class and one more overload under the same operator names. pybind11 tries
  // overloads in the order of registration, and the Metadata class settles the choice: with a
  // Metadata_3, those of 1 and 2 do not convert and the third one runs. A further dimension needs
  // its own line here.
  dimension<1>(m, "Metadata_1");
  dimension<2>(m, "Metadata_2");
  dimension<3>(m, "Metadata_3");
  dimension<4>(m, "Metadata_4");
  dimension<5>(m, "Metadata_5");
  dimension<6>(m, "Metadata_6");

  // These have no Metadata to tell overloads apart, so they are bound once and not per dimension.
  // A Tensor & refers to a handle on the caller's tensor: resizing or filling it shows in Python,
  // but assigning another tensor to the reference would not.
  m.def("AffineReluTrivialConvolution_updateOutput", &AffineReluTrivialConvolution_updateOutput);
  m.def("AffineReluTrivialConvolution_backward", &AffineReluTrivialConvolution_backward);
  m.def("BatchwiseMultiplicativeDropout_updateOutput", &BatchwiseMultiplicativeDropout_updateOutput);
  m.def("BatchwiseMultiplicativeDropout_updateGradInput", &BatchwiseMultiplicativeDropout_updateGradInput);
  m.def("BatchNormalization_updateOutput", &BatchNormalization_updateOutput);
  m.def("BatchNormalization_backward", &BatchNormalization_backward);
  m.def("LeakyReLU_updateOutput", &LeakyReLU_updateOutput);
  m.def("LeakyReLU_updateGradInput", &LeakyReLU_updateGradInput);
  m.def("NetworkInNetwork_updateOutput", &NetworkInNetwork_updateOutput);
  m.def("NetworkInNetwork_updateGradInput", &NetworkInNetwork_updateGradInput);
  m.def("NetworkInNetwork_accGradParameters", &NetworkInNetwork_accGradParameters);
  m.def("CopyFeaturesHelper_updateOutput", &CopyFeaturesHelper_updateOutput);
  m.def("CopyFeaturesHelper_updateGradInput", &CopyFeaturesHelper_updateGradInput);

  // The width follows the type by itself: an Int of 4 bytes gives 8 * 4 = 32.
  m.def("n_rulebook_bits", [] { return 8 * sizeof(Int); });
  m.def("is_cuda_build", &is_cuda_build);
}
