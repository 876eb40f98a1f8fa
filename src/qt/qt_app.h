#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include "core/app_context.h"
#include "core/autostart_entry.h"
#include "core/startup.h"
#include "qt/desktop_services.h"

class QApplication;
class QWebChannel;
class QWebEngineProfile;

namespace quvo {

class MainWindow;
class QtMenu;
class QtMenuItem;
class QtTray;
class ShellBridge;
class SingleInstance;
class XdgDeepLinks;
class WebPage;

// QtApp is the small web-view application framework the shell runs on: it takes the facility
// registrations, managed state, invoke handler and setup step, builds the window, tray and menu
// on request, and runs Qt's event loop.
class QtApp : public QObject, public AppBuilder, public AppHandle {
  Q_OBJECT

 public:
  QtApp(QApplication& app, std::vector<std::string> args);
  ~QtApp() override;

  // AppBuilder
  void add_facility(FacilityRegistration facility) override;
  StateRegistry& state() override { return state_; }
  void set_invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
  void set_setup(SetupStep setup) override { setup_ = std::move(setup); }
  std::optional<std::string> build(AppContext context) override;
  int run() override;

  // AppHandle
  const AppContext& context() const override { return *context_; }
  std::vector<std::string> args() const override { return args_; }
  Window* window(std::string_view label) override;
  TrayIcon* tray(std::string_view id) override;
  std::variant<Window*, std::string> create_window(WindowSpec spec) override;
  std::optional<std::string> on_window_event(std::string_view label,
                                             std::function<void(WindowEvent&)> handler) override;
  std::variant<MenuItem*, std::string> create_menu_item(std::string id, std::string text) override;
  std::variant<Menu*, std::string> create_menu(std::vector<MenuEntry> entries) override;
  std::variant<TrayIcon*, std::string> create_tray(TraySpec spec) override;
  Notifier& notifier() override;
  Opener& opener() override { return opener_; }
  Autostart& autostart() override { return *autostart_; }
  DeepLinks* deep_links() override;
  std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                     const nlohmann::json& payload) override;
  void spawn_task(std::function<CommandResult()> work, Reply reply) override;
  bool exit(int status) override;

  const std::vector<FacilityRegistration>& facilities() const { return facilities_; }

  // program_path is this program's file, as it was when the application was built.
  const std::string& program_path() const { return program_path_; }
  // restart_into ends the event loop with status 0 and marks `exe` to be started once this
  // program has let go of everything; restart_program answers that mark.
  void restart_into(std::string exe);
  const std::optional<std::string>& restart_program() const { return restart_; }

 private:
  QWebEngineProfile* make_profile();
  std::optional<std::string> start_facilities();

  QApplication& app_;
  std::vector<std::string> args_;
  std::vector<FacilityRegistration> facilities_;
  StateRegistry state_;
  InvokeHandler invoke_;
  SetupStep setup_;
  std::optional<AppContext> context_;

  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  WebPage* page_ = nullptr;
  QPointer<ShellBridge> bridge_;
  QWebChannel* channel_ = nullptr;
  std::vector<std::unique_ptr<QtMenuItem>> items_;
  std::vector<std::unique_ptr<QtMenu>> menus_;
  std::unique_ptr<QtTray> tray_;
  std::unique_ptr<DbusNotifier> notifier_;
  DesktopOpener opener_;
  std::unique_ptr<XdgAutostart> autostart_;
  std::string program_path_;
  std::optional<std::string> restart_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<XdgDeepLinks> deep_links_;
  bool handed_over_ = false;  // a running copy took this launch
  // The task commands' threads. At the end the queue is emptied and running tasks get a short
  // while to finish; one still blocked (on a keyring prompt nobody answers) is left to end
  // with the process, and `live_` keeps it from touching this object.
  struct Liveness {
    std::mutex mu;
    bool alive = true;
  };
  QThreadPool* tasks_ = new QThreadPool;
  std::shared_ptr<Liveness> live_ = std::make_shared<Liveness>();
};

// run_app is the program's entry: it assembles the framework on Qt, runs the start-up sequence
// and the event loop, and answers the exit status.
int run_app(int argc, char** argv);

}  // namespace quvo
