// Writes ML-KEM-768 known answers for lib/crypto's tests, computed by an
// implementation independent of ours. Inputs are fixed (SHA-256 of a label),
// so a rerun gives the same file.
//   npm install && npm run generate
import { createHash } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (label, n) => {
  const out = Buffer.alloc(n);
  for (let off = 0, i = 0; off < n; i++) {
    const h = createHash('sha256').update(`${label}/${i}`).digest();
    off += h.copy(out, off);
  }
  return new Uint8Array(out);
};

const lines = ['# ML-KEM-768 known answers from @noble/post-quantum (tools/mlkem-vectors).',
  '# seed = d || z; m = the encapsulation randomness; ct_bad = ct with one bit',
  '# flipped; ss_bad = what implicit rejection gives for it.', ''];
for (let i = 0; i < 3; i++) {
  const seed = bytes(`seed ${i}`, 64);
  const m = bytes(`m ${i}`, 32);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const back = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(back) !== hex(sharedSecret)) throw new Error('round trip failed');
  const bad = Uint8Array.from(cipherText);
  bad[(i * 397) % bad.length] ^= 1 << (i % 8);
  const ssBad = ml_kem768.decapsulate(bad, secretKey);
  lines.push(`seed = ${hex(seed)}`, `ek = ${hex(publicKey)}`, `dk = ${hex(secretKey)}`, `m = ${hex(m)}`,
    `ct = ${hex(cipherText)}`, `ss = ${hex(sharedSecret)}`, `ct_bad = ${hex(bad)}`, `ss_bad = ${hex(ssBad)}`, '');
}
process.stdout.write(lines.join('\n'));
