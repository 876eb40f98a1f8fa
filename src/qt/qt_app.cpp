#include "qt/qt_app.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QStandardPaths>
#include <QThreadPool>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include "context/build_context.h"
#include "core/app_links.h"
#include "core/db_key_commands.h"
#include "core/shell_commands.h"
#include "qt/asset_scheme_handler.h"
#include "qt/keychain_store.h"
#include "qt/main_window.h"
#include "qt/quit_signals.h"
#include "qt/shell_bridge.h"
#include "qt/single_instance.h"
#include "qt/tray.h"
#include "qt/update_http.h"
#include "qt/web_page.h"
#include "qt/window_state_keeper.h"
#include "qt/xdg_deep_links.h"

namespace quvo {
namespace {

// A start failure can be forced for process tests; without the variable nothing changes.
bool forced_failure(const char* step) { return qgetenv("QUVO_TEST_FAIL_AT") == step; }

QString page_script_source(const AppContext& context) {
  QFile channel_js(":/qtwebchannel/qwebchannel.js");
  QString source;
  if (channel_js.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channel_js.readAll());
  for (const auto& script : context.global_api_scripts) {
    source += "\n;" + QString::fromStdString(script);
  }
  return source;
}

class MissingNotifier : public Notifier {
 public:
  std::optional<std::string> show(std::string, std::string) override {
    return "notification: the facility is not registered";
  }
};

}  // namespace

QtApp::QtApp(QApplication& app, std::vector<std::string> args)
    : app_(app), args_(std::move(args)) {
  QObject::connect(&app_, &QCoreApplication::aboutToQuit, this, [] { end_credential_store_waits(); });
}

QtApp::~QtApp() {
  // A task still queued never starts; one waiting on the credential store is told to give up.
  end_credential_store_waits();
  tasks_->clear();
  const bool done = tasks_->waitForDone(2000);
  {
    std::lock_guard lock(live_->mu);
    live_->alive = false;
  }
  if (done) delete tasks_;
  // else: a task is stuck in the store; the pool goes with the process instead of holding it.
}

DeepLinks* QtApp::deep_links() { return deep_links_.get(); }

// start_facilities runs the single-instance check (a later copy hands its
// launch over and builds nothing) and makes the deep-link facility.
std::optional<std::string> QtApp::start_facilities() {
  const QString id = QString::fromStdString(context_->config.app_identifier);
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  for (const auto& facility : facilities_) {
    if (facility.kind == FacilityKind::single_instance) {
      instance_ = std::make_unique<SingleInstance>(
          id, data + "/" + id, QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
      switch (instance_->claim({args_, QDir::currentPath().toStdString()})) {
        case SingleInstance::Role::primary:
          break;
        case SingleInstance::Role::handed_over:
          handed_over_ = true;
          return std::nullopt;
        case SingleInstance::Role::failed:
          return "single instance: " + instance_->error().toStdString();
      }
    } else if (facility.kind == FacilityKind::deep_link) {
      deep_links_ = std::make_unique<XdgDeepLinks>(
          id, QString::fromStdString(context_->config.app_name),
          XdgDeepLinks::Paths{data,
                              QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                              QCoreApplication::applicationFilePath()},
          link_schemes(*context_), args_);
    }
  }
  return std::nullopt;
}

void QtApp::add_facility(FacilityRegistration facility) {
  facilities_.push_back(std::move(facility));
}

std::optional<std::string> QtApp::build(AppContext context) {
  context_ = std::move(context);
  program_path_ = QCoreApplication::applicationFilePath().toStdString();
  autostart_ = std::make_unique<XdgAutostart>(
      context_->config.app_name, context_->config.app_identifier, program_path_,
      [](const char* name) { return std::getenv(name); });
  if (auto err = start_facilities()) return err;
  if (handed_over_) return std::nullopt;
  for (const auto& facility : facilities_) {
    if (facility.kind == FacilityKind::notification && !notifier_) {
      notifier_ = std::make_unique<DbusNotifier>(context_->config.app_name,
                                                 context_->config.app_identifier, nullptr);
    }
  }
  QPixmap icon;
  if (icon.loadFromData(context_->tray_icon_png.data(),
                        static_cast<uint>(context_->tray_icon_png.size()), "PNG")) {
    QApplication::setWindowIcon(QIcon(icon));
  }
  if (setup_) {
    if (auto err = setup_(*this)) return err;
  }
  if (instance_) {
    SecondInstanceCallback callback;
    for (const auto& facility : facilities_) {
      if (facility.kind == FacilityKind::single_instance) callback = facility.on_second_instance;
    }
    instance_->listen([this, callback](Launch launch) {
      // The deep-link facility sees a later launch first.
      if (deep_links_) deep_links_->take_launch(launch.args);
      if (callback) callback(*this, std::move(launch.args), std::move(launch.cwd));
    });
  }
  return std::nullopt;
}

int QtApp::run() { return handed_over_ ? 0 : app_.exec(); }

Window* QtApp::window(std::string_view label) {
  return label == "main" && window_ ? window_.get() : nullptr;
}

TrayIcon* QtApp::tray(std::string_view id) {
  return id == "main-tray" && tray_ ? tray_.get() : nullptr;
}

QWebEngineProfile* QtApp::make_profile() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                       "/" + QString::fromStdString(context_->config.app_identifier);
  auto* profile = new QWebEngineProfile("main", this);
  profile->setPersistentStoragePath(base + "/webview");
  profile->setCachePath(
      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/" +
      QString::fromStdString(context_->config.app_identifier) + "/webview");
  profile->installUrlSchemeHandler(QByteArray::fromStdString(context_->asset_scheme),
                                   new AssetSchemeHandler(*context_, profile));
  // Files the page saves (backups, attachments) go to the downloads folder under a name that
  // does not overwrite an existing file.
  profile->setDownloadPath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [](QWebEngineDownloadRequest* download) { download->accept(); });
  return profile;
}

std::variant<Window*, std::string> QtApp::create_window(WindowSpec spec) {
  if (forced_failure("window")) return std::string("window main: creation refused for a test");
  if (spec.label != "main" || window_) return "window " + spec.label + ": only one window";
  profile_ = make_profile();
  window_ = std::make_unique<MainWindow>(spec);
  page_ = new WebPage(
      profile_, spec.navigation_filter,
      [this](const NavigationTarget& origin, PagePermission permission) {
        return is_granted_permission(*context_, origin, permission);
      },
      window_.get());

  const AppContext& ctx = *context_;
  bridge_ = new ShellBridge(
      spec.label,
      [this, &ctx] {
        const QUrl url = page_->url();
        return url.scheme() == QString::fromStdString(ctx.asset_scheme) &&
               url.host() == QString::fromStdString(ctx.asset_host);
      },
      [this](PageRequest request, Reply reply) {
        handle_request(invoke_, *this, bridge_->listeners(), request, reply);
      },
      page_);
  channel_ = new QWebChannel(page_);
  channel_->registerObject("shell", bridge_);
  page_->setWebChannel(channel_);
  QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, page_,
                   [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                     if (status != QWebEnginePage::NormalTerminationStatus) page_->triggerAction(QWebEnginePage::Reload);
                   });

  QWebEngineScript script;
  script.setName("shell-host-object");
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(page_script_source(ctx));
  page_->scripts().insert(script);

  for (const auto& facility : facilities_) {
    if (facility.kind != FacilityKind::window_state) continue;
    const QString file =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" +
        QString::fromStdString(ctx.config.app_identifier) + "/" +
        QString::fromStdString(facility.settings.value("file", ".window-state.json"));
    (new WindowStateKeeper(file, spec.label, window_.get()))->restore();
  }

  window_->set_page(page_);
  page_->load(QUrl(QString::fromStdString(spec.url)));
  window_->show();
  return window_.get();
}

std::optional<std::string> QtApp::on_window_event(std::string_view label,
                                                  std::function<void(WindowEvent&)> handler) {
  if (label != "main" || !window_) return "window " + std::string(label) + " not found";
  window_->set_event_handler(std::move(handler));
  return std::nullopt;
}

std::variant<MenuItem*, std::string> QtApp::create_menu_item(std::string id, std::string text) {
  items_.push_back(std::make_unique<QtMenuItem>(std::move(id), text));
  return items_.back().get();
}

std::variant<Menu*, std::string> QtApp::create_menu(std::vector<MenuEntry> entries) {
  menus_.push_back(std::make_unique<QtMenu>(entries));
  return menus_.back().get();
}

std::variant<TrayIcon*, std::string> QtApp::create_tray(TraySpec spec) {
  if (tray_) return "tray " + spec.id + ": already created";
  QPixmap pixmap;
  if (!pixmap.loadFromData(spec.png.data(), static_cast<uint>(spec.png.size()), "PNG")) {
    return std::string("tray icon: the PNG image cannot be decoded");
  }
  tray_ = std::make_unique<QtTray>(std::move(spec), QIcon(pixmap));
  if (notifier_) notifier_->set_fallback(tray_->icon());
  return tray_.get();
}

Notifier& QtApp::notifier() {
  static MissingNotifier missing;
  if (!notifier_) return missing;
  return *notifier_;
}

std::optional<std::string> QtApp::emit_to(std::string_view label, std::string_view event,
                                          const nlohmann::json& payload) {
  if (label != "main" || !bridge_) return "window " + std::string(label) + " not found";
  const QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
  const QString json = QString::fromStdString(
      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (std::uint32_t id : bridge_->listeners().listeners_of(event)) {
    bridge_->fire_event(id, name, json);
  }
  return std::nullopt;
}

void QtApp::spawn_task(std::function<CommandResult()> work, Reply reply) {
  tasks_->start([this, live = live_, work = std::move(work), reply = std::move(reply)] {
    {
      std::lock_guard lock(live->mu);
      if (!live->alive) return;
    }
    CommandResult result = work();
    // Answered on the event loop; dropped when the program has ended meanwhile.
    std::lock_guard lock(live->mu);
    if (!live->alive) return;
    QMetaObject::invokeMethod(
        this, [reply, result = std::move(result)] { reply(result); }, Qt::QueuedConnection);
  });
}

void QtApp::restart_into(std::string exe) {
  restart_ = std::move(exe);
  QCoreApplication::exit(0);
}

bool QtApp::exit(int status) {
  QCoreApplication::exit(status);
  return true;
}

// start_detached starts `exe` without arguments in a session of its own, not waited for.
void start_detached(const std::string& exe) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ);
  // A process of ours that is still ending may hold the file open a moment longer.
  for (int tries = 0; err == ETXTBSY && tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::cerr << "update: the new program could not be started: " << exe << ": "
              << std::strerror(err) << "\n";
  }
}

// update_hooks builds the update commands' pieces over the compiled settings; the package
// replaces this program's file and the program restarts into it.
UpdateHooks update_hooks(QtApp& framework) {
  return {
      [&framework]() -> std::variant<Updater, std::string> {
        // The context is read-only once built, so a task may read it.
        const AppContext& ctx = framework.context();
        const auto& updater = ctx.config.plugin_settings.value("updater", nlohmann::json::object());
        const auto endpoints = updater.value("endpoints", nlohmann::json::array());
        UpdateSettings settings;
        if (!endpoints.empty() && endpoints[0].is_string()) settings.endpoint = endpoints[0];
        settings.pubkey = updater.value("pubkey", "");
        settings.running_version = ctx.config.app_version;
        return Updater::make(std::move(settings));
      },
      [] { return std::unique_ptr<UpdateHttp>(std::make_unique<QtUpdateHttp>()); },
      [&framework](const std::string& package) -> std::optional<std::string> {
        const std::string exe = framework.program_path();
        if (auto err = replace_executable(exe, package)) return err;
        QMetaObject::invokeMethod(
            &framework, [&framework, exe] { framework.restart_into(exe); }, Qt::QueuedConnection);
        return std::nullopt;
      }};
}

int run_framework(QApplication& app, std::vector<std::string> args,
                  std::optional<std::string>& restart);

int run_app(int argc, char** argv) {
  // Chromium's sandbox cannot run as root; only then is it turned off.
  if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  // The page keeps running while the window sits hidden in the tray: without these switches
  // the engine slows a hidden page's timers to once a second, and later to once a minute.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
          qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") +
              " --disable-background-timer-throttling --disable-renderer-backgrounding");
  QWebEngineUrlScheme scheme(kAssetScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  int status = 0;
  std::optional<std::string> restart;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    status = run_framework(app, std::vector<std::string>(argv, argv + argc), restart);
  }
  // With the application gone, the web engine has let go of its profile and sockets and the
  // instance lock is free: the new program takes them over.
  if (restart && status == 0) start_detached(*restart);
  return status;
}

// run_framework runs the start-up sequence and the event loop over `app`; `restart` gets the
// program to start once everything is let go.
int run_framework(QApplication& app, std::vector<std::string> args,
                  std::optional<std::string>& restart) {
  QtApp framework(app, std::move(args));
  // A log-out or kill ends the program like the tray's Quit, so the page's storage is written.
  QuitSignals quit_signals([&framework] { framework.exit(0); });
  StartHooks hooks;
  hooks.on_second_instance = on_app_second_instance;
  hooks.setup = link_setup_hooks();
  hooks.add_commands = [&framework](CommandTable& table) {
    // The facility is made when the application is built, before any command can arrive.
    add_autostart_command(table, [&framework]() -> Autostart* { return &framework.autostart(); });
    add_update_commands(table, update_hooks(framework));
    add_db_key_commands(table, [&framework] {
      // The context is read-only once built, so a task may read it.
      const std::string id = framework.context().config.app_identifier;
      return DbKeyAccess{
          std::make_unique<KeychainStore>(id, std::string(kDbKeyUser)),
          std::make_unique<LocalKeyFiles>(),
          [id] { return legacy_key_file_path(id, [](const char* name) { return std::getenv(name); }); }};
    });
  };
  ContextBuilder builder = [] {
    if (forced_failure("context")) return std::variant<AppContext, std::string>("forced");
    return build_context();
  };
  const int status = start_app(framework, builder, hooks, std::cerr);
  restart = framework.restart_program();
  return status;
}

}  // namespace quvo
