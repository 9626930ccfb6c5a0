// A double-click acts only on what the user aimed at. Many users double-click buttons, and a click often
// changes what lies under the pointer: a confirmation's own "Supprimer" can open right under the card menu's
// "Supprimer", the sorter's next clip brings its own choices where the last ones were, the publishing
// panel's backdrop (which closes the panel) covers the card's "Publier", the update's "Maintenant" slides
// under the pill. So a press that comes within half a second of a press on a control (counted from when the
// page has shown what that press did), within that control's place as it was then, reaches the page only
// when it lands on that same control, unchanged: the same element showing the same words in the same row.
// Anything else (another control, a control now standing for another row, a backdrop) gets nothing from
// it, nor from the click it makes; a run of quick presses at one spot counts as one. Keys never pass here:
// Enter, Space and Escape work as ever, and a click elsewhere is never held.
export const PRESS_GAP_MS = 500;
// A double-click's two presses land a few pixels apart.
const PRESS_SLACK_PX = 8;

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
// Fields take every press of their own, whatever their value has become: pressed again is how a number's
// arrows or a slider go on, or a word is chosen in a text, and a field puts no opposite under the pointer.
const FIELDS = 'input:not([type=button], [type=submit], [type=reset], [type=image]), select, textarea';

// `now` (the page's clock), `pressedAt` (when the user pressed, on that clock: the event's own time, which
// the window system gave it, so that a press the page meets late still counts from when it was made) and
// `frame` (the next frame, as requestAnimationFrame) are the window's unless given.
export function guardDoublePresses(
  win,
  {
    now = () => win.performance.now(),
    pressedAt = (event) => (event.timeStamp > 0 ? event.timeStamp : now()),
    frame = (callback) => win.requestAnimationFrame(callback),
  } = {},
) {
  const { Element } = win;
  // The last press on a control: {control, face, box, at}; a press that was held back keeps it, and `at`
  // moves on to when the page has shown what the press did.
  let last = null;
  // The press being held back, until the next press or key.
  let holding = false;

  const controlOf = (target) => (target instanceof Element ? target.closest(CONTROLS) : null);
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
      row ? row.textContent.trim() : '',
      fields,
      listed && listed.parentElement ? listed.parentElement.childElementCount : 0,
    ]);
  };
  const within = (box, x, y) =>
    x >= box.left - PRESS_SLACK_PX &&
    x <= box.right + PRESS_SLACK_PX &&
    y >= box.top - PRESS_SLACK_PX &&
    y <= box.bottom + PRESS_SLACK_PX;
  const swallow = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  // The half-second counts from the moment the page has drawn what the press did (the second frame after
  // it): a page busy with the first press shows its change late, and its user saw nothing new before.
  const countFromShowing = (press) => {
    frame(() =>
      frame(() => {
        if (last === press) press.at = Math.max(press.at, now());
      }),
    );
  };

  win.addEventListener(
    'pointerdown',
    (event) => {
      if (event.button !== 0) return;
      holding = false;
      const control = controlOf(event.target);
      const at = pressedAt(event);
      if (
        last &&
        at - last.at < PRESS_GAP_MS &&
        within(last.box, event.clientX, event.clientY) &&
        !(control === last.control && control.isConnected && (control.matches(FIELDS) || face(control) === last.face))
      ) {
        holding = true;
        last.at = Math.max(last.at, at);
        swallow(event);
        return;
      }
      last = control ? { control, face: face(control), box: control.getBoundingClientRect(), at } : null;
      if (last) countFromShowing(last);
    },
    true,
  );
  // The rest of a press held back: the mouse's own press and release, the click and the double-click
  // (a click from a key carries no count and always passes). A click that passes starts the count again
  // once the page has drawn what it did.
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick']) {
    win.addEventListener(
      type,
      (event) => {
        if (holding && event.detail !== 0) swallow(event);
        else if (type === 'click' && last && event.detail !== 0) countFromShowing(last);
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
