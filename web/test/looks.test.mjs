import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hex2rgba } from '../src/looks.js';

test('hex2rgba', async (t) => {
  const cases = [
    { hex: '#007bff', alpha: 0.5, want: 'rgba(0, 123, 255, 0.5)' },
    { hex: '#28a745', alpha: 0.5, want: 'rgba(40, 167, 69, 0.5)' },
    { hex: '#FFFFFF', alpha: 1, want: 'rgba(255, 255, 255, 1)' },
    { hex: '#000000', alpha: 0, want: 'rgba(0, 0, 0, 0)' },
    { hex: '#f8f9fa', alpha: 0.25, want: 'rgba(248, 249, 250, 0.25)' },
  ];
  for (const c of cases) await t.test(c.hex, () => assert.equal(hex2rgba(c.hex, c.alpha), c.want));
});

