// The compact LaTeX that Copy puts on the clipboard, and the other copy forms: node --test web/tests/
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { compactLatex } from '../src/compact-latex.js';

const here = dirname(fileURLToPath(import.meta.url));
// Shared with the tool's copy of the rule: spaced tokens <TAB> compact form, one pair a line.
const table = readFileSync(join(here, '..', '..', 'tests', 'data', 'compact_latex.tsv'), 'utf8')
  .replace(/\n$/, '')
  .split('\n')
  .map((line, i) => {
    const fields = line.split('\t');
    assert.equal(fields.length, 2, `compact_latex.tsv line ${i + 1} is not two tab-separated fields`);
    return { line: i + 1, spaced: fields[0], compact: fields[1] };
  });

// KaTeX is a package of the page (npm ci in web/); without it only the checks that need it skip.
const katex = await import('katex').then((m) => m.default, () => null);
const noKatex = katex ? false : 'KaTeX is not installed (run npm ci in web/)';

test('every pair of compact_latex.tsv', async (t) => {
  assert.ok(table.length > 0);
  for (const { line, spaced, compact } of table) {
    await t.test(`line ${line}: ${spaced}`, () => assert.equal(compactLatex(spaced), compact));
  }
});

test('a space stays after a control word of letters before a letter, and nowhere else', () => {
  for (const [spaced, compact] of [
    ['\\sin \\alpha', '\\sin\\alpha'], // a backslash ends the name
    ['\\sin ( x )', '\\sin(x)'],
    ['\\{ x \\}', '\\{x\\}'], // control symbols take no space
    ['\\log X', '\\log X'], // capitals are letters too
    ['x \\prime', 'x\\prime'],
    [' x  ^ { 2 } ', 'x^{2}'], // stray spaces, as typed
  ]) assert.equal(compactLatex(spaced), compact, spaced);
});

test('compact and spaced forms typeset alike', { skip: noKatex }, () => {
  // The point of the rule: TeX must read the same formula. KaTeX's annotation repeats the
  // source, so it is left out of the comparison.
  const mathml = (tex) => katex.renderToString(tex, { output: 'mathml', throwOnError: true })
    .replace(/<annotation[^>]*>.*?<\/annotation>/, '');
  for (const { line, spaced, compact } of table) {
    assert.equal(mathml(compactLatex(spaced)), mathml(spaced), `line ${line}`);
    assert.equal(mathml(compact), mathml(spaced), `line ${line}: the table's own compact form`);
  }
});

test('the copy forms of an answer; no MathML for LaTeX that KaTeX cannot parse', { skip: noKatex }, async () => {
  const { copyForms } = await import('../src/copy-forms.js');
  const forms = copyForms('\\frac { d y } { d x }');
  assert.equal(forms.compact, '\\frac{dy}{dx}');
  assert.equal(forms.spaced, '\\frac { d y } { d x }');
  assert.match(forms.mathml, /^<math xmlns="http:\/\/www\.w3\.org\/1998\/Math\/MathML"[^>]*>.*<mfrac>.*<\/math>$/s);
  assert.doesNotMatch(forms.mathml, /katex|<span/, 'the <math> element alone');
  assert.match(forms.mathml, /<annotation encoding="application\/x-tex">\\frac\{dy\}\{dx\}<\/annotation>/);
  assert.equal(copyForms('\\frac { d y').mathml, null);
});
