#pragma once

// The dense decompositions that many units use are compiled once, in eigen_instances.cpp, instead of in
// every unit: a dynamic-size JacobiSVD alone costs a unit about eight seconds of compile time. Include
// this instead of <Eigen/SVD> or <Eigen/Eigenvalues> wherever one of these types is used.
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template class Eigen::JacobiSVD<Eigen::Matrix3d>;
extern template class Eigen::JacobiSVD<Eigen::Matrix4d>;
extern template class Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>;
