// Printing a view to paper or PDF. The "printing" class on the root element
// lays the view out at the printed page's width (see index.css), so charts,
// which measure their box, are drawn for the page before the print starts;
// it is removed, and the title restored, once printing is over.

export const PRINT_TITLE = 'visualiser-session-report';
export const PRINT_LAYOUT_MS = 100;

function nextFrame() {
  return new Promise((resolve) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => resolve()) : setTimeout(resolve, 16)));
}

/**
 * Sets the title and the printing layout, waits `delayMs` and two frames for
 * the charts to re-measure, then prints. Resolves once window.print returned.
 */
export async function printView({ title = PRINT_TITLE, delayMs = PRINT_LAYOUT_MS } = {}) {
  const root = document.documentElement;
  const previous = document.title;
  document.title = title;
  root.classList.add('printing');
  const restore = () => {
    document.title = previous;
    root.classList.remove('printing');
    window.removeEventListener('afterprint', restore);
    window.removeEventListener('pointerdown', restore, true);
    window.removeEventListener('keydown', restore, true);
  };
  window.addEventListener('afterprint', restore);
  await new Promise((resolve) => setTimeout(resolve, delayMs));
  await nextFrame();
  await nextFrame();
  try {
    window.print();
  } catch (e) {
    restore();
    throw e;
  }
  // A web view whose print returns before printing is over, and that never
  // tells "afterprint", gets the screen layout back at the analyst's next
  // click or key.
  if (root.classList.contains('printing')) {
    window.addEventListener('pointerdown', restore, true);
    window.addEventListener('keydown', restore, true);
  }
}
