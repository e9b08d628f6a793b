// A job from the library as the history view holds it. The native side sends
// its sentences as parallel arrays and its text only when the sentences do
// not make it up; the text is joined from them only once something reads it.
import { speakerName } from './editor.js';
import { formatLength } from './format.js';

// The sentences as the views use them, one object each.
export function sentencesOf(columns) {
  const { bg = [], ed = [], text = [], speaker = null } = columns || {};
  const sentences = new Array(text.length);
  for (let i = 0; i < text.length; i++) {
    sentences[i] = { bg: bg[i], ed: ed[i], text: text[i], speaker: speaker ? speaker[i] : '' };
  }
  return sentences;
}

// { job, speakers, sentences, text } from a reply of library_job. Setting
// `text` to null leaves it to be joined again from the sentences, after an edit.
export function keptJob(reply) {
  const sentences = sentencesOf(reply.sentences);
  let text = typeof reply.text === 'string' ? reply.text : null;
  return {
    job: reply.job,
    speakers: reply.speakers || {},
    sentences,
    get text() {
      if (text === null) text = sentences.map((s) => s.text).join('');
      return text;
    },
    set text(value) {
      text = value;
    },
  };
}

// Whether the job says anything, without joining its text: one sentence that does will do.
export function hasText(chosen) {
  return chosen.sentences.length > 0 ? chosen.sentences.some((s) => s.text !== '') : chosen.text !== '';
}

// The sentences as lines of text: time, speaker and words.
export function sentenceLines(sentences) {
  const speaker = (s) => (s.speaker ? `${speakerName(String(s.speaker))}：` : '');
  return sentences.map((s) => `[${formatLength(Number(s.bg) || 0)}] ${speaker(s)}${s.text}`).join('\n');
}
