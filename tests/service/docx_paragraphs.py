"""Prints a DOCX's paragraphs as a word processor's reader sees them, as JSON."""
import json
import sys

import docx

document = docx.Document(sys.argv[1])
print(json.dumps([{
    "text": paragraph.text,
    "style": paragraph.style.name,
    "runs": [{"text": run.text, "style": run.style.name if run.style is not None else None}
             for run in paragraph.runs],
} for paragraph in document.paragraphs], ensure_ascii=False))
