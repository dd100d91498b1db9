// Made-up states for the preview, one per step and problem of the install
// checklist. The checklist scenes are not written yet, so no name is known
// and the preview falls back to its own scenes.
(function (root) {
  'use strict';
  root.ZozevadirScenes = Object.freeze({
    STEPS: Object.freeze({}),
    PROBLEMS: Object.freeze({}),
    names: Object.freeze([]),
    scene() { return null; },
  });
})(window);
