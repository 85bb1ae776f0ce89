#include "vyo_explorer/mcp/read.hpp"

namespace vyo_explorer::mcp::read {

namespace {

double milliseconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return (double(s.count()) + double((d - s).count()) / 1e9) * 1000.0;
}

double seconds_of(std::chrono::nanoseconds d) { return milliseconds(d) / 1000.0; }

}  // namespace

Json detail_row(const progress::Detail& row) {
  Json out = Json::object();
  auto& o = out.as_object();
  if (const auto* m = std::get_if<progress::Message>(&row)) {
    o["depth"] = Json(unsigned(m->depth));
    o["kind"] = Json("message");
    o["level"] = Json(m->warning ? "warn" : "info");
    o["text"] = Json(m->text);
    return out;
  }
  const auto& p = std::get<progress::Phase>(row);
  o["depth"] = Json(unsigned(p.depth));
  o["kind"] = Json("phase");
  o["ms"] = Json(milliseconds(p.elapsed));
  o["name"] = Json(p.name);
  if (p.note) o["note"] = Json(p.last_note ? *p.note + " ... " + *p.last_note : *p.note);
  if (p.runs >= 2) o["runs"] = Json(unsigned(p.runs));
  return out;
}

Json breakdown(std::span<const progress::Detail> rows, std::optional<std::chrono::nanoseconds>) {
  Json::Array out;
  out.reserve(rows.size());
  for (const progress::Detail& row : rows) out.push_back(detail_row(row));
  return Json(std::move(out));
}

std::optional<Json> background_summary(const state::AppState& app, std::chrono::steady_clock::time_point now) {
  if (!app.background_task) return std::nullopt;
  const background::BackgroundTask& task = *app.background_task;
  Json out = Json::object();
  auto& o = out.as_object();
  o["running"] = Json(true);
  o["operation"] = Json(std::string(task.operation.name));
  o["reconstruction_label"] = Json(task.label);
  o["operation_id"] = Json(std::uint64_t(task.serial));
  o["elapsed_s"] = Json(seconds_of(std::chrono::duration_cast<std::chrono::nanoseconds>(now - task.started)));
  // The copy is taken under the collector's lock, which is released before it is written.
  if (const std::optional<float> fraction = task.collector.fraction()) o["fraction"] = Json(double(*fraction));
  return out;
}

}  // namespace vyo_explorer::mcp::read
