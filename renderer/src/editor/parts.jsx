// Small pieces of the editor's panels.
import React, { useEffect, useState } from 'react';
import { icon } from '../app/icons.js';

// Shapes the page's icon set lacks, on the same 24 × 24 grid.
const SHAPES = {
  undo: '<path d="M9 14 4 9l5-5"/><path d="M4 9h11a5 5 0 0 1 0 10h-3"/>',
  redo: '<path d="m15 14 5-5-5-5"/><path d="M20 9H9a5 5 0 0 0 0 10h3"/>',
  pause: '<path d="M8 5v14M16 5v14"/>',
};

// An icon of the page's set (or of the shapes above), drawn in the text colour. The markup is the program's
// own, never text from elsewhere.
export function Icon({ name, size = 'size-4' }) {
  const markup = SHAPES[name]
    ? `<svg class="shrink-0 ${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ` +
      `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${SHAPES[name]}</svg>`
    : icon(name, size);
  return <span className="ed-icon" aria-hidden="true" dangerouslySetInnerHTML={{ __html: markup }} />;
}

// A number field that takes its value when the user leaves it or presses Enter (a half-typed number never
// becomes a draft). A text field, so that a decimal comma or point both work whatever the page's language.
export function NumberField({ label, value, onCommit, id }) {
  const shown = Number.isFinite(value) ? String(value) : '';
  const [text, setText] = useState(shown);
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    if (!editing) setText(shown);
  }, [shown, editing]);
  const commit = () => {
    setEditing(false);
    const n = Number(String(text).replace(',', '.'));
    if (text.trim() !== '' && Number.isFinite(n) && n !== value) onCommit(n);
    else setText(shown);
  };
  return (
    <label className="ed-field ed-number">
      <span className="ed-label">{label}</span>
      <input
        id={id}
        className="field"
        type="text"
        inputMode="decimal"
        value={text}
        onFocus={() => setEditing(true)}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
        }}
      />
    </label>
  );
}

// A text field that takes its value on leaving or Enter.
export function TextField({ label, value, maxLength, onCommit, placeholder, id }) {
  const [text, setText] = useState(value ?? '');
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    if (!editing) setText(value ?? '');
  }, [value, editing]);
  const commit = () => {
    setEditing(false);
    if (text !== (value ?? '')) onCommit(text);
  };
  return (
    <label className="ed-field">
      <span className="ed-label">{label}</span>
      <input
        id={id}
        className="field"
        type="text"
        maxLength={maxLength}
        value={text}
        placeholder={placeholder}
        onFocus={() => setEditing(true)}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
        }}
      />
    </label>
  );
}

export function Select({ label, value, options, onChange }) {
  return (
    <label className="ed-field">
      <span className="ed-label">{label}</span>
      <select className="field" value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

export function Slider({ label, value, min, max, step, onChange, shown, dir }) {
  return (
    <label className="ed-field ed-slider">
      <span className="ed-label">
        {label}
        <span className="ed-value">{shown}</span>
      </span>
      <input type="range" dir={dir} min={min} max={max} step={step} value={value} onChange={(e) => onChange(Number(e.target.value))} />
    </label>
  );
}

// `holdDouble`: a button that can come under the pointer in place of the one just pressed (a list's next
// row) refuses a double-click's second press (app/presses.js).
export function Button({ children, onClick, kind = 'btn-soft', disabled, title, pressed, busy, holdDouble, className = '' }) {
  return (
    <button
      type="button"
      className={`${kind} ed-button ${className}`}
      onClick={onClick}
      disabled={disabled}
      title={title}
      aria-label={title}
      aria-pressed={pressed === undefined ? undefined : pressed}
      aria-busy={busy ? 'true' : undefined}
      data-hold-double={holdDouble ? '' : undefined}
    >
      {children}
    </button>
  );
}

// Seconds as the editor writes them: one decimal.
export const seconds = (t, value) => t('finalEditor.seconds', { value: (Math.round(value * 10) / 10).toFixed(1) });

// The direction a run of words reads in, from its first letter: right to left for the scripts written so
// (Arabic, Hebrew, Syriac, Thaana, N'Ko…), else left to right. An English transcript keeps its order in
// an Arabic page, and an Arabic one in a French page.
const RTL_LETTER = /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u;
export function textDirection(texts) {
  for (const text of texts) {
    const letter = /\p{L}/u.exec(String(text ?? ''));
    if (letter) return RTL_LETTER.test(letter[0]) ? 'rtl' : 'ltr';
  }
  return 'ltr';
}
