#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <string>

class QWidget;

namespace quvo {

// WindowStateKeeper restores a window's size, position, maximized, fullscreen and decorations
// from the window-state file and writes them back shortly after they change and at quit.
class WindowStateKeeper : public QObject {
  Q_OBJECT

 public:
  WindowStateKeeper(QString file, std::string label, QWidget* window);

  // restore applies the saved state; call before the window is first shown.
  void restore();
  void save();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString file_;
  std::string label_;
  QWidget* window_;
  QTimer debounce_;
};

}  // namespace quvo
