// The library spells an answer as tokens between single spaces (`\frac { d y } { d x }`); a
// person pastes `\frac{dy}{dx}`. TeX needs a space only where a control word of letters would
// run into a following letter and read as a longer name: `\sin x`, never `\sinx`.
const CONTROL_WORD = /^\\[A-Za-z]+$/;
const LETTER_FIRST = /^[A-Za-z]/;

export function compactLatex(spaced) {
  const tokens = spaced.split(/\s+/).filter((token) => token !== '');
  let compact = '';
  tokens.forEach((token, i) => {
    if (i > 0 && CONTROL_WORD.test(tokens[i - 1]) && LETTER_FIRST.test(token)) compact += ' ';
    compact += token;
  });
  return compact;
}
