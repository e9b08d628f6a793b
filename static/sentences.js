// A result's sentences kept as the native side sends them: parallel arrays,
// each sentence's words sliced from the result's text by their lengths, or
// given apart when they do not make that text up. No object stands for a
// sentence, so a long result costs its arrays alone; words are sliced only
// for the rows and the lines that ask for them.

// A corrected sentence keeps the blanks its words began and ended with, which join it to its neighbours.
function keepBlanks(before, value) {
  const lead = /^\s/.test(value) ? '' : before.match(/^\s*/)[0];
  const trail = /\s$/.test(value) ? '' : before.match(/\s*$/)[0];
  return `${lead}${value}${trail}`;
}

// { length, bg(i), ed(i), text(i), speaker(i), setText(i, words), edited, joined() }.
export function sentencesOf(text, columns) {
  const { bg = [], ed = [], length = [], text: apart = null, speaker = null } = columns || {};
  let starts = null; // where each sentence's words begin in `text`, made at the first slice
  const typed = new Map(); // index → the words as the user corrected them
  let joined = null;

  function startsOf() {
    if (starts) return starts;
    starts = new Float64Array(bg.length + 1);
    for (let i = 0; i < bg.length; i++) starts[i + 1] = starts[i] + length[i];
    return starts;
  }

  function words(i) {
    if (typed.has(i)) return typed.get(i);
    if (apart) return apart[i];
    const at = startsOf();
    return text.slice(at[i], at[i + 1]);
  }

  function own(i) {
    if (apart) return apart[i];
    const at = startsOf();
    return text.slice(at[i], at[i + 1]);
  }

  function joinedKeepingGaps() {
    let out = '';
    let after = 0;
    for (let i = 0; i < bg.length; i++) {
      const before = own(i);
      const at = before === '' ? -1 : text.indexOf(before, after);
      if (at >= 0) {
        out += text.slice(after, at);
        after = at + before.length;
      }
      out += typed.has(i) ? keepBlanks(before, typed.get(i)) : before;
    }
    return after > 0 ? out + text.slice(after) : out;
  }

  return {
    length: bg.length,
    bg: (i) => Number(bg[i]) || 0,
    ed: (i) => Number(ed[i]) || 0,
    text: words,
    speaker: (i) => (speaker && speaker[i] ? String(speaker[i]) : ''),
    setText(i, value) {
      typed.set(i, value);
      joined = null;
    },
    get edited() {
      return typed.size > 0;
    },
    // The words of every sentence, one after the other, with what stood between them in the text.
    joined() {
      if (joined === null) joined = !apart && typed.size === 0 ? text : joinedKeepingGaps();
      return joined;
    },
  };
}

export const NO_SENTENCES = sentencesOf('', null);
