// A job from the library as the history view holds it, and its sentences as
// lines of text.
import { speakerName } from './editor.js';
import { formatLength } from './format.js';
import { sentencesOf } from './sentences.js';

// { job, speakers, sentences, text } from a reply of library_job. Once a
// sentence is corrected, the text is its sentences' words joined, as the
// library keeps it.
export function keptJob(reply) {
  const text = typeof reply.text === 'string' ? reply.text : '';
  const sentences = sentencesOf(text, reply.sentences);
  return {
    job: reply.job,
    speakers: reply.speakers || {},
    sentences,
    get text() {
      return sentences.edited ? sentences.joined() : text;
    },
  };
}

// Whether the job says anything, without joining its text: one sentence that does will do.
export function hasText(chosen) {
  const { sentences } = chosen;
  if (sentences.length === 0) return chosen.text !== '';
  for (let i = 0; i < sentences.length; i++) if (sentences.text(i) !== '') return true;
  return false;
}

// The sentences as lines of text: time, speaker and words.
export function sentenceLines(sentences) {
  const lines = new Array(sentences.length);
  for (let i = 0; i < sentences.length; i++) {
    const speaker = sentences.speaker(i);
    lines[i] = `[${formatLength(sentences.bg(i))}] ${speaker ? `${speakerName(speaker)}：` : ''}${sentences.text(i)}`;
  }
  return lines.join('\n');
}
