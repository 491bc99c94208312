import { afterEach, describe, expect, it, vi } from 'vitest';
import { printView } from '../../src/lib/print.js';

afterEach(() => {
  vi.restoreAllMocks();
  document.documentElement.classList.remove('printing');
});

describe('printing a view', () => {
  it.each([
    ['"afterprint"', () => window.dispatchEvent(new Event('afterprint'))],
    ['the next click, when the web view never says "afterprint"', () => window.dispatchEvent(new Event('pointerdown'))],
    ['the next key, when the web view never says "afterprint"', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('prints in the page layout under the report title and gives the screen back at %s', async (_, end) => {
    document.title = 'Visualiser';
    const seen = [];
    vi.spyOn(window, 'print').mockImplementation(() => seen.push([document.title, document.documentElement.classList.contains('printing')]));
    await printView({ delayMs: 0 });
    expect(seen).toEqual([['visualiser-session-report', true]]);
    expect(document.documentElement.classList.contains('printing')).toBe(true);
    end();
    expect(document.title).toBe('Visualiser');
    expect(document.documentElement.classList.contains('printing')).toBe(false);
  });

  it('a print that fails gives the screen back at once', async () => {
    document.title = 'Visualiser';
    vi.spyOn(window, 'print').mockImplementation(() => {
      throw new Error('no printer');
    });
    await expect(printView({ delayMs: 0 })).rejects.toThrow('no printer');
    expect(document.title).toBe('Visualiser');
    expect(document.documentElement.classList.contains('printing')).toBe(false);
  });
});
