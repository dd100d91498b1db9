// The install checklist vocabulary shared with the service's own pages.
// Its words, steps and problem codes are not embedded yet; the window reads
// nothing of it.
(function (root) {
  'use strict';
  root.VeltoDoctor = Object.freeze({});
})(window);
