// Class names of the page chrome shared with the site: the bar row, page trail and stepper. The rules
// behind them live in the style sheet (bar row 64 px, 72 px from 640 px; round buttons 44 px).
export const chrome = {
  BAR_ROW: 'chrome-bar-row',
  PAGE: 'chrome-page',
  BACK: 'chrome-back',
  TRAIL_ROW: 'chrome-trail-row',
  TRAIL: 'chrome-trail',
  CRUMB: 'chrome-crumb',
  CRUMB_CURRENT: 'chrome-crumb-current',
  STEPPER: 'chrome-stepper',
  STEP: 'chrome-step',
  STEP_OFF: 'chrome-step chrome-step-off',
  STEP_POSITION: 'chrome-step-position',
  // Elements that keep the arrow keys for themselves.
  ARROW_KEYS_TAKEN: 'input, textarea, select, video, audio, [role=slider], [role=textbox], [role=listbox], [role=tablist]',
};
