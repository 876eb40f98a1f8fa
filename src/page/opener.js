// Adds the opener facility's namespace to __SHELL__ when the host object exists.
(function () {
  'use strict'
  if (!window.__SHELL__) return
  var invoke = window.__SHELL__.core.invoke
  window.__SHELL__['opener'] = Object.freeze({
    openUrl: function (args) { return invoke('plugin:opener|open_url', args) },
    openPath: function (args) { return invoke('plugin:opener|open_path', args) },
    revealItemInDir: function (args) { return invoke('plugin:opener|reveal_item_in_dir', args) },
  })
})()
