// Adds the autostart facility's namespace to __SHELL__ when the host object exists.
(function () {
  'use strict'
  if (!window.__SHELL__) return
  var invoke = window.__SHELL__.core.invoke
  window.__SHELL__['autostart'] = Object.freeze({
    enable: function (args) { return invoke('plugin:autostart|enable', args) },
    disable: function (args) { return invoke('plugin:autostart|disable', args) },
    isEnabled: function (args) { return invoke('plugin:autostart|is_enabled', args) },
  })
})()
