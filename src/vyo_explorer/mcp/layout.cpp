/*
 * Turns the window record and the dock arrangement into JSON, and applies layout documents that
 * come in as JSON. Both tool entry points end in reply, which joins the layout document, the
 * window block and the panel flags. The window block comes from the observation stored in
 * agent.window, so that record has to be up to date before reply runs; only the monitor list is
 * asked from the host on the spot.
 */
#include "vyo_explorer/mcp/layout.hpp"

#include <algorithm>

#include "orvane_archive_io/json_reader.hpp"

namespace vyo_explorer::mcp {

namespace {

Json pair_json(const auto& p) { return Json(Json::Array{Json(p[0]), Json(p[1])}); }

template <class T>
Json optional_pair(const std::optional<T>& p) {
  return p ? pair_json(*p) : Json(nullptr);
}

// A monitor side of 0 divides by 1 instead, so the JSON never holds an infinity: 1280 of 2560
// gives 0.5, 1280 of 0 gives 1280.
Json fraction_of(std::uint32_t outer, std::uint32_t monitor) {
  return Json(double(outer) / (monitor == 0 ? 1.0 : double(monitor)));
}

std::string error_sentence(const vyo_explorer::layout::LayoutError& e) {
  return e.path.empty() ? e.message_text : e.path + ": " + e.message_text;
}

}  // namespace

Json window::monitor_block(const vyo_explorer::window::MonitorInfo& monitor) {
  Json out = Json::object();
  auto& o = out.as_object();
  o["name"] = monitor.name ? Json(*monitor.name) : Json(nullptr);
  o["position"] = pair_json(monitor.position);
  o["scale_factor"] = Json(monitor.scale_factor);
  o["size"] = pair_json(monitor.size);
  return out;
}

Json window::block(const vyo_explorer::window::WindowObservation& w,
                   const std::optional<std::vector<vyo_explorer::window::MonitorInfo>>& monitors) {
  Json out = Json::object();
  auto& o = out.as_object();
  // A zero, negative or NaN factor counts as 1 for the division, while the reply's scale_factor
  // still shows the value as observed. At factor 2, an inner size of 2560 by 1440 becomes 1280 by
  // 720.
  const double f = w.scale_factor > 0.0 ? w.scale_factor : 1.0;
  Json derived = Json::object();
  auto& d = derived.as_object();
  d["inner_size_logical"] = Json(Json::Array{Json(double(w.inner_size[0]) / f), Json(double(w.inner_size[1]) / f)});
  if (w.monitor) {
    const double fx = double(w.outer_size[0]) / (w.monitor->size[0] == 0 ? 1.0 : double(w.monitor->size[0]));
    const double fy = double(w.outer_size[1]) / (w.monitor->size[1] == 0 ? 1.0 : double(w.monitor->size[1]));
    // The share of the monitor's area is the product of the two side shares: half the width and
    // half the height give 0.25.
    d["monitor_area_fraction"] = Json(fx * fy);
    d["monitor_fraction"] = Json(Json::Array{fraction_of(w.outer_size[0], w.monitor->size[0]),
                                             fraction_of(w.outer_size[1], w.monitor->size[1])});
  } else {
    d["monitor_area_fraction"] = Json(nullptr);
    d["monitor_fraction"] = Json(nullptr);
  }
  o["derived"] = std::move(derived);
  o["focused"] = Json(w.focused);
  o["inner_position"] = optional_pair(w.inner_position);
  o["inner_size"] = pair_json(w.inner_size);
  o["monitor"] = w.monitor ? monitor_block(*w.monitor) : Json(nullptr);
  // Without a list the key is left out altogether, unlike the window's own monitor, which is
  // written as null when unknown.
  if (monitors) {
    Json::Array list;
    for (const auto& m : *monitors) list.push_back(monitor_block(m));
    o["monitors"] = Json(std::move(list));
  }
  o["outer_position"] = optional_pair(w.outer_position);
  o["outer_size"] = pair_json(w.outer_size);
  o["scale_factor"] = Json(w.scale_factor);
  o["state"] = Json(std::string(vyo_explorer::window::wire_name(w.state)));
  return out;
}

// Appends without clearing, so one pair of vectors can gather several trees in turn. Each leaf
// adds all its tabs to open but exactly one tab to active. Both children of a split are
// dereferenced and must not be null.
void layout::walk(const vyo_explorer::layout::LayoutNode& node, std::vector<dock::Tab>& open,
                  std::vector<dock::Tab>& active) {
  if (const auto* leaf = std::get_if<vyo_explorer::layout::LayoutLeaf>(&node.node)) {
    open.insert(open.end(), leaf->tabs.begin(), leaf->tabs.end());
    active.push_back(leaf->active);
    return;
  }
  const auto& split = std::get<vyo_explorer::layout::LayoutSplit>(node.node);
  walk(*split.first, open, active);
  walk(*split.second, open, active);
}

Json layout::panels(const std::vector<dock::Tab>& open, const std::vector<dock::Tab>& active) {
  Json out = Json::object();
  // Goes through all known tabs rather than the open ones, so a closed panel is still listed, with
  // both flags false.
  for (const dock::Tab tab : dock::all_tabs) {
    Json entry = Json::object();
    entry.as_object()["active"] = Json(std::ranges::find(active, tab) != active.end());
    entry.as_object()["open"] = Json(std::ranges::find(open, tab) != open.end());
    out.as_object()[std::string(dock::wire_name(tab))] = std::move(entry);
  }
  return out;
}

vyo_explorer::layout::WindowLayout layout::current_document(const Agent& agent) {
  vyo_explorer::layout::WindowLayout doc;
  doc.layout = vyo_explorer::layout::Layout::from_dock(agent.app.dock);
  const dock::WindowRecord& record = agent.window;
  // With neither an observation nor a restore record the document gets no window section at all.
  // Otherwise position and size come only from restore, and state and monitor only from the
  // observation, so one half may stay unset.
  if (record.observed || record.restore) {
    vyo_explorer::window::WindowChange section;
    if (record.restore) {
      section.outer_position = record.restore->outer_position;
      section.inner_size = record.restore->inner_size;
    }
    if (record.observed) {
      section.state = record.observed->state;
      // A monitor without a known video mode cannot be written as the document's monitor.
      const auto& m = record.observed->monitor;
      if (m && m->size[0] > 0 && m->size[1] > 0) {
        section.monitor = vyo_explorer::window::MonitorRect{record.observed->monitor->position,
                                                             record.observed->monitor->size};
      }
    }
    doc.window = section;
  }
  return doc;
}

Json layout::reply(Agent& agent) {
  std::optional<std::vector<vyo_explorer::window::MonitorInfo>> monitors;
  if (auto now = agent.host.observe()) monitors = now->monitors;
  Json out = Json::object();
  auto& o = out.as_object();
  // The document is written as text and parsed back to get a Json value, which keeps the reply in
  // step with the document's own writer. Should parsing fail, the field is null and the rest of
  // the reply still goes out.
  auto parsed = orvane_archive_io::parse_json_value(current_document(agent).to_json());
  o["window_layout"] = parsed ? std::move(*parsed) : Json(nullptr);
  o["window"] = agent.window.observed ? window::block(*agent.window.observed, monitors) : Json(nullptr);
  std::vector<dock::Tab> open, active;
  const auto arrangement = vyo_explorer::layout::Layout::from_dock(agent.app.dock);
  // The main tree may be absent. The other windows' trees are added to the same vectors, so a
  // panel counts as open wherever it is docked.
  if (arrangement.main) walk(*arrangement.main, open, active);
  for (const auto& w : arrangement.windows) walk(w.tree, open, active);
  o["panels"] = panels(open, active);
  return out;
}

Json layout::get_window_layout(Agent& agent) {
  // Has to come before reply, which takes the window block from agent.window and not from the
  // host.
  dock::observe_window(agent.window, agent.host);
  return reply(agent);
}

std::expected<Json, ToolError> layout::set_window_layout(Agent& agent, const Json& document) {
  auto doc = vyo_explorer::layout::WindowLayout::from_value(document);
  // A document that does not parse returns here, before the dock, the window or the log is
  // touched.
  if (!doc) return std::unexpected(ToolError(error_sentence(doc.error())));
  auto applied = dock::apply_window_layout(agent.app.dock, agent.window, agent.host, *doc);
  if (!applied) return std::unexpected(ToolError(error_sentence(applied.error())));
  // The outer result tells failure from success, and the inner one may still be empty. A window
  // row is logged only when there is a change and it asks for something, so a document that only
  // sets the arrangement leaves none.
  if (*applied && (*applied)->change.asks_anything()) {
    agent.app.action_log.record(action_log::Kind::Window, (*applied)->change.log_text((*applied)->fitted_from));
  }
  // A layout that holds neither alternative adds no row here, so one call logs at most one window
  // row and one layout row.
  if (std::holds_alternative<vyo_explorer::layout::StockArrangement>(doc->layout)) {
    agent.app.action_log.record(action_log::Kind::Layout, "Reset layout");
  } else if (std::holds_alternative<vyo_explorer::layout::Layout>(doc->layout)) {
    agent.app.action_log.record(action_log::Kind::Layout, "Set layout");
  }
  return reply(agent);
}

}  // namespace vyo_explorer::mcp
