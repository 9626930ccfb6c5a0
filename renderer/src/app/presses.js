// A double-click acts only on what the user aimed at. Many users double-click buttons, and a click sometimes
// brings another control right under the pointer: a confirmation's own "Supprimer" can open under the card
// menu's "Supprimer", the sorter's next clip brings its own choices where the last ones were, the publishing
// panel's backdrop (which closes the panel) covers the card's "Publier", the update's "Maintenant" slides
// under the pill. Such a control opts in with the `data-hold-double` attribute: the second press of a
// double-click (within the window system's double-click time and distance of the press before it, counted
// from the presses' own times) gets nothing from it, nor from the click it makes, unless it lands on the
// very control pressed first, still showing the same words in the same row and standing for the same thing
// (a control that stays in place while what it acts on changes, as the sorter's choices from one clip to
// the next, names what it acts on in `data-hold-for`). A run of quick presses at one spot counts as one
// double-click.
//
// A press that closes a dialog uncovers what was under it: the sorter's "×" lies over a link of My videos,
// the publishing panel's "×" over the account menu, the pending dialog's "Compris" over the account's own
// "Publier maintenant". The second press of a double-click whose first press was in a dialog (a `<dialog>`,
// an element of role dialog, or an opted-in backdrop) that has closed since gets nothing, whatever it lands
// on, as when a dialog opens under the pointer.
//
// Every other control and every field takes every press, whatever the page drew meanwhile: a stepper, an
// adder, a tab or a checkbox stays the same control when its form is drawn again, and presses a few pixels
// apart or slower than a double-click are always meant. Keys never pass here: Enter, Space and Escape work
// as ever.
//
// The double-click's time and distance are GTK's own defaults (gtk-double-click-time and
// gtk-double-click-distance).
export const DOUBLE_CLICK_TIME_MS = 400;
export const DOUBLE_CLICK_DISTANCE_PX = 5;
// The attribute by which a control refuses a double-click's second press that was not meant for it.
export const HOLD_DOUBLE = 'data-hold-double';
// The attribute by which such a control names what it acts on, when neither its words nor its row say it.
export const HOLD_FOR = 'data-hold-for';

// What the user can press: a press inside one of these is a press on it.
const CONTROLS = [
  'button',
  'a[href]',
  'input',
  'select',
  'textarea',
  'label',
  'summary',
  '[role=button]',
  '[role=link]',
  '[role=menuitem]',
  '[role=menuitemcheckbox]',
  '[role=menuitemradio]',
  '[role=option]',
  '[role=tab]',
  '[role=checkbox]',
  '[role=radio]',
  '[role=switch]',
].join(', ');
// The row a control acts on: a list redrawn in place can hand the same element to the next row.
const ROWS = 'li, tr, [role=row], [role=listitem]';
// What closes over the page: a press inside one of these, when it closes it, uncovers what lies under it.
const LAYERS = 'dialog, [role=dialog], [role=alertdialog]';

// `pressedAt` (when the user pressed: the event's own time, which the window system gave it, so that a press
// the page meets late still counts from when it was made) is the event's unless given.
export function guardDoublePresses(
  win,
  {
    time = DOUBLE_CLICK_TIME_MS,
    distance = DOUBLE_CLICK_DISTANCE_PX,
    pressedAt = (event) => event.timeStamp,
  } = {},
) {
  const { Element } = win;
  // The last press: {control, face, layer, x, y, at}; a press that was held back keeps the one it followed,
  // with its own time, so that a third quick press is held too.
  let last = null;
  // The press being held back, until the next press or key.
  let holding = false;

  // What was pressed: a control, or an opted-in element pressed itself (a dialog's backdrop).
  const pressedOf = (target) => {
    if (!(target instanceof Element)) return null;
    return target.closest(CONTROLS) ?? (target.hasAttribute(HOLD_DOUBLE) ? target : null);
  };
  // What a control shows and what its row holds (the words, the fields' values and, in a list, how many
  // rows it has: a row removed hands its place to the next one, maybe alike), as text.
  const face = (control) => {
    const listed = control.closest(ROWS);
    const row = listed ?? control.parentElement;
    const fields = row ? [...row.querySelectorAll('input, textarea, select')].map((field) => field.value) : [];
    return JSON.stringify([
      control.textContent.trim(),
      control.getAttribute('aria-label') ?? '',
      control.getAttribute('title') ?? '',
      control.getAttribute(HOLD_FOR) ?? '',
      row ? row.textContent.trim() : '',
      fields,
      listed && listed.parentElement ? listed.parentElement.childElementCount : 0,
    ]);
  };
  // The dialog a press was made in (an opted-in backdrop outside one is a layer of its own), and whether it
  // is still shown.
  const layerOf = (target, pressed) => {
    const layer = target instanceof Element ? target.closest(LAYERS) : null;
    if (layer) return layer;
    return pressed !== null && pressed.hasAttribute(HOLD_DOUBLE) && !pressed.matches(CONTROLS) ? pressed : null;
  };
  const shown = (layer) =>
    layer.isConnected && (layer.localName === 'dialog' ? layer.open : layer.closest('[hidden]') === null);
  const swallow = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };

  win.addEventListener(
    'pointerdown',
    (event) => {
      if (event.button !== 0) return;
      holding = false;
      const pressed = pressedOf(event.target);
      const at = pressedAt(event);
      const x = event.clientX;
      const y = event.clientY;
      const second =
        last !== null &&
        at >= last.at &&
        at - last.at <= time &&
        Math.abs(x - last.x) <= distance &&
        Math.abs(y - last.y) <= distance;
      const uncovered = second && last.layer !== null && !shown(last.layer);
      if (
        uncovered ||
        (second &&
          pressed !== null &&
          pressed.hasAttribute(HOLD_DOUBLE) &&
          !(pressed === last.control && pressed.isConnected && face(pressed) === last.face))
      ) {
        holding = true;
        last.at = at;
        swallow(event);
        return;
      }
      last = { control: pressed, face: pressed ? face(pressed) : '', layer: layerOf(event.target, pressed), x, y, at };
    },
    true,
  );
  // The rest of a press held back: the mouse's own press and release, the click and the double-click
  // (a click from a key carries no count and always passes).
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick']) {
    win.addEventListener(
      type,
      (event) => {
        if (holding && event.detail !== 0) swallow(event);
      },
      true,
    );
  }
  win.addEventListener(
    'keydown',
    () => {
      holding = false;
    },
    true,
  );
}
