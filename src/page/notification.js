// Adds the notification facility's namespace to __SHELL__ when the host object exists.
(function () {
  'use strict'
  if (!window.__SHELL__) return
  var invoke = window.__SHELL__.core.invoke
  window.__SHELL__['notification'] = Object.freeze({
    sendNotification: function (args) { return invoke('plugin:notification|notify', args) },
    requestPermission: function (args) { return invoke('plugin:notification|request_permission', args) },
    isPermissionGranted: function (args) { return invoke('plugin:notification|is_permission_granted', args) },
  })
})()
