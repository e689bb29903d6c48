/* Applies the operator's background image and panel opacity, which the server writes into the page shell. */
(function () {
  function apply() {
    var body = document.body
    if (!body) return
    var opacity = parseFloat(body.getAttribute('data-opacity') || '')
    if (!isNaN(opacity) && opacity >= 0 && opacity <= 1) {
      document.documentElement.style.setProperty('--panel-opacity', String(opacity))
    }
    var bg = (body.getAttribute('data-background') || '').trim()
    if (bg && bg.indexOf('{{') !== 0) {
      body.style.backgroundImage = 'url("' + bg.replace(/["\\]/g, '\\$&') + '")'
      body.style.backgroundSize = 'cover'
      body.style.backgroundAttachment = 'fixed'
      body.classList.add('has-custom-background')
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', apply)
  else apply()
})()
