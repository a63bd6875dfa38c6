// The readings of one answer, best first, and how the page words their probabilities.
//
// The server sends `probability` (calibrated, of the answer) and `alternatives` (best first,
// the answer first) when the network gives them; an older server or network sends neither, and
// the answer is then the only reading, without a probability.

const probabilityOf = (value) =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= 1 ? value : null;

// [{ latex, probability }], the answer first; [] for an answer that is not "ok".
export function readingsOf(answer) {
  if (answer?.status !== 'ok' || typeof answer.latex !== 'string' || answer.latex === '') return [];
  const listed = (Array.isArray(answer.alternatives) ? answer.alternatives : [])
    .filter((a) => typeof a?.latex === 'string' && a.latex !== '');
  const own = listed.find((a) => a.latex === answer.latex && probabilityOf(a.probability) !== null);
  const readings = [{
    latex: answer.latex,
    probability: probabilityOf(answer.probability) ?? probabilityOf(own?.probability),
  }];
  for (const a of listed) {
    if (readings.some((r) => r.latex === a.latex)) continue;
    readings.push({ latex: a.latex, probability: probabilityOf(a.probability) });
  }
  return readings;
}

// "82 %"; the ends say "< 1 %" and "> 99 %" rather than round to a certainty the network did
// not give. A no-break space keeps the sign with its number.
export function percent(probability) {
  if (probability === null) return '';
  const whole = Math.round(probability * 100);
  if (whole === 0 && probability > 0) return '<\u00a01\u00a0%';
  if (whole === 100 && probability < 1) return '>\u00a099\u00a0%';
  return `${whole}\u00a0%`;
}
