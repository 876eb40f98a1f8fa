/*
 * FakeApp owns the doubles it hands out, so a test drives its subject through AppHandle and then
 * reads the public fields here. Calls that create things and the steps of the window append to one
 * shared `log`, which gives a single ordered trace across objects. Setting `fail_at` before a
 * create call turns that call into an error answer. The context comes from context_from_sources,
 * and FakeApp keeps only a reference to it. FixtureAssets supplies the asset table, whose data
 * points into the fixture's own strings, so both must outlive what is built on them.
 */
#pragma once

// Test doubles for the running application: records what the shell's code asks of windows,
// tray, menu and facilities, and runs tasks inline.

#include <brotli/encode.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "platform/app_host.h"

namespace quvo::testing {

// A file that cannot be opened gives an empty string rather than an error, so a wrong path first
// shows up in whatever parses the text.
inline std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(QUVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // `size` goes in as the buffer's capacity and comes back as the number of bytes written, which
  // is why `out` is cut to it afterwards.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// FixtureAssets owns a small embedded store made in memory.
class FixtureAssets {
 public:
  FixtureAssets(std::vector<std::pair<std::string, std::string>> files,
                std::vector<std::string> script_hashes) {
    // Sorting the pairs puts the entries in ascending path order, whatever order the test lists
    // them in.
    std::sort(files.begin(), files.end());
    for (auto& [path, data] : files) {
      paths_.push_back(path);
      mimes_.emplace_back(mime_type_for(path));
      // Data that is exactly "<corrupt>" stands for a file whose stored bytes did not come from
      // the encoder; other data is compressed.
      streams_.push_back(data == "<corrupt>" ? std::string("\x1b\xff\xff\xff garbage")
                                             : brotli(data));
    }
    // Entries are built in a second pass because they hold pointers into streams_. While that
    // vector still grows, its strings can move, and a pointer taken earlier would dangle.
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back(
          {paths_[i],
           mimes_[i],
           {reinterpret_cast<const unsigned char*>(streams_[i].data()), streams_[i].size()}});
    }
    hashes_ = std::move(script_hashes);
    // The views refer to the strings in hashes_, so they are made only after the list has reached
    // its final place.
    for (const auto& h : hashes_) hash_views_.push_back(h);
  }
  AssetTable table() const { return {entries_, hash_views_, {}}; }

 private:
  // entries_ and hash_views_ point into these vectors, so the vectors must not change after
  // construction. A copied object would still point at the strings of the object it was copied
  // from.
  std::vector<std::string> paths_, mimes_, streams_, hashes_;
  std::vector<std::string_view> hash_views_;
  std::vector<EmbeddedAsset> entries_;
};

// context_from_sources builds a context from the repository's configuration and manifests.
inline std::variant<AppContext, std::string> context_from_sources(const AssetTable& assets) {
  // The statics are filled on the first call and reused by later ones, so the files are read once
  // per test process.
  static const std::string config = [] {
    std::string text = read_source("config/app.json");
    const std::map<std::string, std::string> values = {
        {"@QUVO_APP_VERSION@", "1.0.1"},
        {"@QUVO_APP_IDENTIFIER@", "im.quvo.desktop"},
        {"@QUVO_API_ORIGINS@", "https://api.test wss://api.test"},
        {"@QUVO_MEDIA_ORIGINS@", "https://media.test wss://media.test"},
        {"@QUVO_WEB_HOST@", "web.test"},
        {"@QUVO_UPDATE_ENDPOINT@", "https://web.test/desktop/latest.json"},
        {"@QUVO_UPDATER_PUBKEY@", "key"}};
    for (const auto& [from, to] : values) {
      // The search restarts at the beginning after each replacement. It ends because no value
      // contains its own placeholder; a value that did would loop forever.
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }();
  static const std::string package = read_source("config/package.json");
  static const std::string app_manifest = read_source("config/permissions/app.json");
  static const std::string capability = read_source("config/capabilities/default.json");
  static const std::map<std::string, std::string> facility_manifests = [] {
    std::map<std::string, std::string> out;
    for (const char* name :
         {"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
          "core:resources", "core:tray", "core:webview", "core:window", "autostart", "deep-link",
          "notification", "opener", "updater", "window-state"}) {
      std::string file(name);
      // The map key keeps the colon while the file name gets a dash: "core:app" is read from
      // src/manifests/core-app.json.
      for (auto& c : file) c = c == ':' ? '-' : c;
      out[name] = read_source("src/manifests/" + file + ".json");
    }
    return out;
  }();
  ContextSources sources;
  sources.config_json = config;
  sources.package_json = package;
  sources.manifests_json[std::string(kAppManifest)] = app_manifest;
  for (const auto& [name, text] : facility_manifests) sources.manifests_json[name] = text;
  sources.capabilities_json["default"] = capability;
  sources.assets = assets;
  sources.page_scripts = {"/* core */"};
  sources.asset_scheme = "quvo-app";
  sources.asset_host = "localhost";
  return make_context(sources);
}

// The log belongs to the creator and is held by reference, so it must outlive the window.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::vector<std::string>& log) : log_(log) {}
  std::optional<std::string> unminimize() override { return step("unminimize"); }
  std::optional<std::string> show() override { return step("show"); }
  std::optional<std::string> focus() override { return step("focus"); }
  std::optional<std::string> hide() override { return step("hide"); }
  bool fail_each_step = false;

 private:
  // The step is logged before the failure is decided, so failed steps appear in the log too. With
  // fail_each_step set, "show" logs "window.show" and answers "show failed".
  std::optional<std::string> step(const char* what) {
    log_.push_back(std::string("window.") + what);
    if (fail_each_step) return std::string(what) + " failed";
    return std::nullopt;
  }
  std::vector<std::string>& log_;
};

// With `fail` set, set_text answers an error and leaves `text` as it was, so a test can tell a
// refused change from an applied one.
class FakeMenuItem : public MenuItem {
 public:
  FakeMenuItem(std::string id, std::string initial)
      : id_(std::move(id)), text(std::move(initial)) {}
  std::string_view id() const override { return id_; }
  std::optional<std::string> set_text(std::string_view t) override {
    if (fail) return std::string("menu item gone");
    text = t;
    return std::nullopt;
  }
  std::string id_;
  std::string text;
  bool fail = false;
};

// set_tooltip changes only `tooltip`; `spec` keeps the values the tray was created with.
class FakeTray : public TrayIcon {
 public:
  std::optional<std::string> set_tooltip(std::string_view text) override {
    tooltip = text;
    return std::nullopt;
  }
  bool has_host() const override { return host; }
  std::string tooltip;
  TraySpec spec;
  bool host = true;
};

// A notification is recorded even when `failure` is set, so `shown` lists attempts, not successes.
class FakeNotifier : public Notifier {
 public:
  std::optional<std::string> show(std::string title, std::string body) override {
    shown.emplace_back(std::move(title), std::move(body));
    return failure;
  }
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> failure;
};

class FakeOpener : public Opener {
 public:
  std::optional<std::string> open(std::string_view url) override {
    opened.emplace_back(url);
    return std::nullopt;
  }
  std::vector<std::string> opened;
};

// `state` holds either the flag or an error text for is_enabled to answer. set_error makes
// set_enabled fail without touching `state`; a successful set_enabled overwrites even an error
// stored there.
class FakeAutostart : public Autostart {
 public:
  std::variant<bool, std::string> is_enabled() override { return state; }
  std::optional<std::string> set_enabled(bool enabled) override {
    if (set_error) return set_error;
    state = enabled;
    return std::nullopt;
  }
  std::variant<bool, std::string> state = false;
  std::optional<std::string> set_error;
};

class FakeMenu : public Menu {};

// FakeApp is a running application without a window system.
class FakeApp : public AppHandle {
 public:
  explicit FakeApp(const AppContext& ctx) : ctx_(ctx) {}

  const AppContext& context() const override { return ctx_; }
  StateRegistry& state() override { return state_; }
  std::vector<std::string> args() const override { return args_list; }
  // Only the label "main" is known, whatever label the spec carried, and the answer is null until
  // create_window has succeeded.
  Window* window(std::string_view label) override {
    return label == "main" ? main_window.get() : nullptr;
  }
  TrayIcon* tray(std::string_view id) override {
    return id == "main-tray" ? main_tray.get() : nullptr;
  }
  // The call is logged before it can fail, and a failure leaves the earlier window and spec in
  // place. A second success destroys the previous FakeWindow, so pointers to it become invalid.
  std::variant<Window*, std::string> create_window(WindowSpec spec) override {
    log.push_back("create_window " + spec.label);
    if (fail_at == "window") return std::string("no display");
    window_spec = std::move(spec);
    main_window = std::make_unique<FakeWindow>(log);
    return main_window.get();
  }
  std::optional<std::string> on_window_event(std::string_view label,
                                             std::function<void(WindowEvent&)> handler) override {
    log.push_back("on_window_event " + std::string(label));
    // The label is only logged. The last handler registered wins, and a test fires events by
    // calling window_handler itself.
    window_handler = std::move(handler);
    return std::nullopt;
  }
  std::variant<MenuItem*, std::string> create_menu_item(std::string id, std::string text) override {
    log.push_back("create_menu_item " + id);
    if (fail_at == "menu_item") return std::string("menu item refused");
    // Items are held through unique_ptr so that the pointers handed out stay valid when the vector
    // grows.
    items.push_back(std::make_unique<FakeMenuItem>(std::move(id), std::move(text)));
    return items.back().get();
  }
  std::variant<Menu*, std::string> create_menu(std::vector<MenuEntry> entries) override {
    log.push_back("create_menu " + std::to_string(entries.size()));
    // Each call answers the same `menu` object and replaces the entries recorded by the one
    // before.
    menu_entries = std::move(entries);
    return &menu;
  }
  std::variant<TrayIcon*, std::string> create_tray(TraySpec spec) override {
    log.push_back("create_tray " + spec.id);
    if (fail_at == "tray") return std::string("bad PNG");
    main_tray = std::make_unique<FakeTray>();
    main_tray->host = tray_host;
    // The tooltip is copied out before `spec` is moved away on the next line.
    main_tray->tooltip = spec.tooltip;
    main_tray->spec = std::move(spec);
    return main_tray.get();
  }
  Notifier& notifier() override { return notifier_fake; }
  Opener& opener() override { return opener_fake; }
  Autostart& autostart() override { return autostart_fake; }
  std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                     const nlohmann::json&) override {
    // The payload is dropped; only the label and the event name can be checked.
    log.push_back("emit " + std::string(label) + " " + std::string(event));
    return std::nullopt;
  }
  // Both the work and the reply run before this returns, on the caller's thread. Whatever they log
  // comes after "spawn_task".
  void spawn_task(std::function<CommandResult()> work, Reply reply) override {
    log.push_back("spawn_task");
    reply(work());
  }
  // Only records the status; the test process keeps running, and a later call overwrites the
  // value.
  bool exit(int status) override {
    exit_status = status;
    return true;
  }

  std::vector<std::string> log;
  std::vector<std::string> args_list{"/usr/bin/quvo"};
  // Recognised values are "window", "menu_item" and "tray"; any other text makes nothing fail.
  std::string fail_at;
  std::unique_ptr<FakeWindow> main_window;
  std::unique_ptr<FakeTray> main_tray;
  std::vector<std::unique_ptr<FakeMenuItem>> items;
  std::vector<MenuEntry> menu_entries;
  FakeMenu menu;
  WindowSpec window_spec;
  std::function<void(WindowEvent&)> window_handler;
  FakeNotifier notifier_fake;
  FakeOpener opener_fake;
  FakeAutostart autostart_fake;
  std::optional<int> exit_status;
  bool tray_host = true;  // whether the tray made next has a host

 private:
  const AppContext& ctx_;
  StateRegistry state_;
};

}  // namespace quvo::testing
