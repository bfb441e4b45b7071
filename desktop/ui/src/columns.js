// The boards' columns. Each card of a board has a column of its own: the
// n-th card (in the board's order) stands in column n modulo the number of
// columns, right under the card above it there. A card that grows pushes
// down only the cards under it in its own column, and the same board is
// laid out the same way each time it is shown; the number of columns follows
// only the board's width. The style sheet makes the board a grid of thin
// rows; each card spans as many of them as it is high, with its gap below.

export const rowPx = 2;
export const gapPx = 16;

// What a board lays out: its children, and those of a group (".stack-lg")
// in their place. Cards take one column; anything else (a notice, a line)
// spans them all.
const itemsOf = (board) => board.querySelectorAll(':scope > :not(.stack-lg), :scope > .stack-lg > *');
const isCard = (item) => item.classList.contains('card');

// A board holding one card lays it out wide ("lone"). The class follows the
// board's children as they change: WebKitGTK does not look at a :has() rule
// again when cards arrive.
function markLone(board) {
  const only = board.children.length === 1 ? board.firstElementChild : null;
  board.classList.toggle('lone', !!only && only.classList.contains('card'));
}

// As many columns of `columnPx` as fit, as the style sheet's tracks have
// them; read from the width, since the grid's own tracks also count the
// columns that cards placed for a wider board still stand in.
const columnPx = 340;
const columnsOf = (board) => Math.max(1, Math.floor((board.clientWidth + gapPx) / (columnPx + gapPx)));

const set = (style, key, value) => {
  if (style[key] !== value) style[key] = value;
};

const spanOf = (card) => `span ${Math.max(1, Math.ceil((card.getBoundingClientRect().height + gapPx) / rowPx))}`;

// Lays out the boards inside `content` and keeps them so; returns the stop.
// Only a card's own height is watched: the board grows with its cards, and
// its width changes only with the window's.
export function keepColumns(content, win = window) {
  const watched = new WeakSet();
  const sizes = new ResizeObserver((entries) => {
    for (const { target } of entries) {
      if (target.isConnected && !target.closest('.board')?.hidden) set(target.style, 'gridRowEnd', spanOf(target));
    }
  });
  const place = (board) => {
    markLone(board);
    board.classList.add('placed');
    if (board.hidden) return;
    const columns = board.classList.contains('lone') ? 1 : columnsOf(board);
    const items = [...itemsOf(board)];
    let n = 0;
    for (const item of items) {
      if (isCard(item)) set(item.style, 'gridColumnStart', String((n++ % columns) + 1));
      if (!watched.has(item)) {
        watched.add(item);
        sizes.observe(item);
      }
    }
    // Measured once every card is in its column: a column's width sets its cards' heights.
    for (const item of items) set(item.style, 'gridRowEnd', spanOf(item));
  };
  const boards = () => content.querySelectorAll(':scope > .board');
  const changes = new MutationObserver((records) => {
    const touched = new Set();
    for (const { target, removedNodes } of records) {
      for (const gone of removedNodes) {
        if (gone.nodeType === 1 && watched.has(gone)) {
          watched.delete(gone);
          sizes.unobserve(gone);
        }
      }
      if (target.classList.contains('board')) touched.add(target);
      else if (target.classList.contains('stack-lg') && target.parentElement?.classList.contains('board')) {
        touched.add(target.parentElement);
      }
    }
    for (const board of touched) place(board);
  });
  changes.observe(content, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
  const resized = () => boards().forEach(place);
  win.addEventListener('resize', resized);
  resized();
  return () => {
    changes.disconnect();
    sizes.disconnect();
    win.removeEventListener('resize', resized);
  };
}
