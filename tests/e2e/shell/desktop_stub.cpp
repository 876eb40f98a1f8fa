// A stand-in for the parts of a desktop session that process tests need.
//   desktop_stub watcher      owns org.kde.StatusNotifierWatcher on the session bus so that tray
//                             icons register as StatusNotifierItems; prints "ready", then
//                             "item <service>" for each registered item; also owns
//                             org.freedesktop.Notifications and prints "notify <summary>".
//   desktop_stub close <id>   sends WM_DELETE_WINDOW to an X11 window, as a window manager's
//                             close button does.

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plays two D-Bus services for process tests, or closes one X11 window, as the command line asks.
// In watcher mode main exports the objects, takes their bus names, prints "ready" and enters the
// event loop, where incoming calls run the slots of the two classes. Those that report a tray item
// or a notification print a line and flush it at once, since output to a pipe is buffered and a
// waiting test would not see it. Close mode needs no Qt application and talks to the X server
// directly.
class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    // An item may register with a bus name or with an object path. For a path such as
    // "/StatusNotifierItem" the sender's bus name is taken from the message, which QtDBus supplies
    // and which is not part of the call's D-Bus signature.
    const QString name = service.startsWith('/') ? message.service() : service;
    items_ << name;
    std::printf("item %s\n", name.toUtf8().constData());
    std::fflush(stdout);
    emit StatusNotifierItemRegistered(name);
  }
  // Accepted without effect, since a host is reported as present from the start.
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public slots:
  QStringList GetCapabilities() { return {"body"}; }
  // The parameter types form the D-Bus signature that clients call, so the unused ones must stay.
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&,
              const QStringList&, const QVariantMap&, int) {
    std::printf("notify %s\n", summary.toUtf8().constData());
    std::fflush(stdout);
    // Incrementing first makes the ids begin at 1; the notification protocol does not use 0.
    return ++last_;
  }

 private:
  uint last_ = 0;
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // The 0 turns off "only if exists", so the server creates an atom it does not know yet.
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  // xcb hands over replies that the caller must free; freeing null does nothing.
  std::free(reply);
  return a;
}

int close_window(const char* id_text) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, so the error has to be asked for.
  if (xcb_connection_has_error(c)) return 1;
  xcb_client_message_event_t event = {};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  // Base 0 reads both hexadecimal and decimal: "0x10" and "16" name the same window.
  event.window = static_cast<xcb_window_t>(std::strtoul(id_text, nullptr, 0));
  event.type = atom(c, "WM_PROTOCOLS");
  event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server sends the event to the client that created the window,
  // whatever events it selected.
  xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  // A round trip makes sure the server has taken the event before the connection goes.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_window(argv[2]);
  if (argc != 2 || std::strcmp(argv[1], "watcher") != 0) {
    std::fprintf(stderr, "usage: desktop_stub watcher | desktop_stub close <window id>\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  Watcher watcher;
  auto bus = QDBusConnection::sessionBus();
  // The object is exported before the name is taken, so a client that sees the name also finds the
  // object.
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                              QDBusConnection::ExportAllSignals) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "desktop_stub: cannot own the watcher name\n");
    return 1;
  }
  Notifications notifications;
  if (!bus.registerObject("/org/freedesktop/Notifications", &notifications,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::fprintf(stderr, "desktop_stub: cannot own the notifications name\n");
    return 1;
  }
  // Printed only once both names are owned, so a test that waits for it can then start the program
  // it checks.
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "desktop_stub.moc"
