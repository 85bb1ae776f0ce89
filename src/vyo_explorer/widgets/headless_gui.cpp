/*
 * Drives a private Dear ImGui context by hand: the constructor makes it current and remembers the
 * one before, frame() feeds the stored pointer state into it and runs the body in one host window,
 * and the destructor puts the earlier context back.
 */
#include "vyo_explorer/widgets/headless_gui.hpp"

namespace vyo_explorer::widgets {

HeadlessGui::HeadlessGui(ImVec2 display_size) : previous_(ImGui::GetCurrentContext()) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = display_size;
  io.IniFilename = nullptr;  // nothing of a test run is kept on disk
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Asking for the pixels builds the font atlas, which NewFrame needs even though the pixels are
  // not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

HeadlessGui::~HeadlessGui() {
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous_);
}

void HeadlessGui::frame(const std::function<void()>& body) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = pointer_;
  io.MouseDown[0] = down_;
  io.MouseWheel = wheel_;
  wheel_ = 0;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
  body();
  ImGui::End();
  ImGui::Render();
}

void HeadlessGui::hover(ImVec2 at, const std::function<void()>& body) {
  move_pointer(at);
  frame(body);
  frame(body);
}

void HeadlessGui::click(ImVec2 at, const std::function<void()>& body) {
  move_pointer(at);
  // Starting released makes the second frame a fresh press; a button then reports its click on the
  // third, at the release.
  press(false);
  frame(body);
  press(true);
  frame(body);
  press(false);
  frame(body);
}

}  // namespace vyo_explorer::widgets
