// The page's words: one table per language, texts-zh.js and texts-en.js,
// each with the same names. Parts read `texts` when they draw, so they
// speak whichever language the page was given.
import { en } from './texts-en.js';
import { zh } from './texts-zh.js';

const TABLES = { zh, en };
const DOCUMENT_LANGUAGES = { zh: 'zh-CN', en: 'en' };

// Chinese until the page is told otherwise.
export const texts = { ...zh };

// Elements name their fixed texts: data-text for the content, the others for attributes.
const ATTRIBUTES = [
  { marker: 'data-text-title', name: 'textTitle', attribute: 'title' },
  { marker: 'data-text-placeholder', name: 'textPlaceholder', attribute: 'placeholder' },
  { marker: 'data-text-label', name: 'textLabel', attribute: 'aria-label' },
  // What the style sheet shows in an element while it is empty.
  { marker: 'data-text-empty', name: 'textEmpty', attribute: 'data-empty' },
];

function applyPageTexts(root) {
  for (const element of root.querySelectorAll('[data-text]')) {
    element.textContent = texts.page[element.dataset.text];
  }
  for (const { marker, name, attribute } of ATTRIBUTES) {
    for (const element of root.querySelectorAll(`[${marker}]`)) {
      element.setAttribute(attribute, texts.page[element.dataset[name]]);
    }
  }
}

// Takes the table of `language` ("zh" or "en"; Chinese for any other) and
// writes its fixed texts into the document.
export function useLanguage(language) {
  const chosen = Object.hasOwn(TABLES, language) ? language : 'zh';
  Object.assign(texts, TABLES[chosen]);
  document.documentElement.lang = DOCUMENT_LANGUAGES[chosen];
  applyPageTexts(document);
  document.documentElement.dataset.language = chosen;
}
