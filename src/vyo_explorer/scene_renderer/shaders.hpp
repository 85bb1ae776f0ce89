#pragma once

// The GLSL 4.50 sources of the scene shaders, one module each, with a vertex and a fragment stage.

#include <string>
#include <string_view>

namespace vyo_explorer::scene_renderer::shaders {

struct ShaderModule {
  std::string_view label;
  std::string vertex;
  std::string fragment;
};

ShaderModule point_shader();
ShaderModule point_sprite_shader();
ShaderModule edl_shader();
ShaderModule frustum_shader();
ShaderModule image_quad_shader();
ShaderModule distorted_quad_shader();
ShaderModule patch_shader();
ShaderModule target_indicator_shader(bool star);
ShaderModule track_ray_shader();
ShaderModule bench_track_shader(bool disc);
ShaderModule bg_image_distorted_shader();

}  // namespace vyo_explorer::scene_renderer::shaders
