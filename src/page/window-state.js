// Adds the window-state facility's namespace to __SHELL__ when the host object exists.
(function () {
  'use strict'
  if (!window.__SHELL__) return
  var invoke = window.__SHELL__.core.invoke
  window.__SHELL__['window-state'] = Object.freeze({
    saveWindowState: function (args) { return invoke('plugin:window-state|save_window_state', args) },
    restoreState: function (args) { return invoke('plugin:window-state|restore_state', args) },
    filename: function (args) { return invoke('plugin:window-state|filename', args) },
  })
})()
