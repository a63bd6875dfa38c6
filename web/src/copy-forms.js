// What Copy can put on the clipboard for one answer.
import katex from 'katex';

import { compactLatex } from './compact-latex.js';

export const COPY_FORMS = [
  { id: 'compact', label: 'LaTeX' },
  { id: 'spaced', label: 'LaTeX tokens' },
  { id: 'mathml', label: 'MathML' },
];

// KaTeX's MathML for the formula, the <math> element alone (KaTeX wraps it in a span of its
// own); null when KaTeX cannot parse the LaTeX.
export function mathmlOf(latex) {
  let html;
  try {
    html = katex.renderToString(latex, { output: 'mathml', displayMode: true, throwOnError: true });
  } catch {
    return null;
  }
  const start = html.indexOf('<math');
  const end = html.lastIndexOf('</math>');
  return start >= 0 && end > start ? html.slice(start, end + '</math>'.length) : null;
}

// { compact, spaced, mathml } for the library's spaced tokens.
export function copyForms(spaced) {
  const compact = compactLatex(spaced);
  return { compact, spaced, mathml: mathmlOf(compact) };
}
