/*
 * Provides the single instantiation behind each extern template in the header; keep both lists
 * matched.
 */
#include "orvane_core_base/numeric/eigen_instances.hpp"

template class Eigen::JacobiSVD<Eigen::MatrixXd>;
template class Eigen::JacobiSVD<Eigen::Matrix3d>;
template class Eigen::JacobiSVD<Eigen::Matrix4d>;
template class Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>;
