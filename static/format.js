// How times, sizes, names and counts read on the page.
import { texts } from './texts.js';

// Longest name put whole into a notice.
const NAME_TEXT_CHARS = 28;
const MIB = 1024 * 1024;

export const two = (n) => String(n).padStart(2, '0');

export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const clock = `${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  return hours > 0 ? `${hours}:${clock}` : clock;
}

export function formatClock(ms) {
  const date = new Date(ms);
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

export function formatDate(ms) {
  const d = new Date(ms);
  const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return `${day} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// A recording's length, to the nearest second; nothing when it is not known.
export function formatLength(ms) {
  if (typeof ms !== 'number') return '';
  const total = Math.round(ms / 1000);
  const clock = `${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  return total >= 3600 ? `${Math.floor(total / 3600)}:${clock}` : clock;
}

export function formatMiB(bytes) {
  return (bytes / MIB).toFixed(1);
}

export function toMiB(bytes) {
  return bytes / MIB;
}

export function baseName(path) {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

// For names inside running text, where the style sheet cannot cut them.
export function shortName(name) {
  const chars = Array.from(name);
  if (chars.length <= NAME_TEXT_CHARS) return name;
  const tail = Math.floor(NAME_TEXT_CHARS / 2);
  return `${chars.slice(0, NAME_TEXT_CHARS - tail - 1).join('')}…${chars.slice(-tail).join('')}`;
}

// Chinese (and other ideographic) text counts by character, Latin script by word.
const IDEOGRAPH = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu;
const LATIN_WORD = /[\p{Script=Latin}\p{Nd}]+(?:['’-][\p{Script=Latin}\p{Nd}]+)*/gu;
const LATIN_LETTER = /\p{Script=Latin}/u;

// Match by match, so that a long text makes no array of all its matches.
function countMatches(text, pattern, counts = () => true) {
  let count = 0;
  pattern.lastIndex = 0;
  for (let found = pattern.exec(text); found !== null; found = pattern.exec(text)) {
    if (counts(found[0])) count += 1;
  }
  return count;
}

export function countText(text) {
  const characters = countMatches(text, IDEOGRAPH);
  const words = countMatches(text, LATIN_WORD, (word) => characters === 0 || LATIN_LETTER.test(word));
  if (characters > 0 && words > 0) return texts.transcript.charactersAndWords(characters, words);
  if (words > 0) return texts.transcript.words(words);
  return texts.transcript.characters(characters);
}

export function percentText(fraction) {
  const percent = fraction * 100;
  return `${percent < 10 ? percent.toFixed(1) : Math.floor(percent)}%`;
}
