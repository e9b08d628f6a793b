// A button that opens a short menu of the formats to save in: opened by a
// click, closed by a choice, Escape, a click elsewhere or the focus leaving.
// The button's tooltip steps aside while the menu is open, not to stand over it.

// `area` holds `button` and `menu`; `choose(format)` gets the format picked;
// `beforeOpen()` readies the items each time the menu opens.
export function createFormatMenu(area, button, menu, choose, beforeOpen = () => {}) {
  const items = () => menu.querySelectorAll('.save-format');
  let title = '';

  function open() {
    if (button.disabled || area.hidden || !menu.hidden) return;
    beforeOpen();
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    title = button.getAttribute('title') || '';
    button.removeAttribute('title');
    [...items()].find((item) => !item.disabled)?.focus();
  }

  function close() {
    if (menu.hidden) return;
    const inside = menu.contains(document.activeElement);
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (title) button.title = title;
    if (inside) button.focus();
  }

  button.addEventListener('click', () => (menu.hidden ? open() : close()));
  for (const item of items()) {
    item.addEventListener('click', () => {
      close();
      choose(item.dataset.format);
    });
  }
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
  area.addEventListener('focusout', (event) => {
    if (!area.contains(event.relatedTarget)) close();
  });
  document.addEventListener('click', (event) => {
    if (!area.contains(event.target)) close();
  });

  return {
    open,
    close,
    // Which formats can be had: `offered(format)` false disables its item.
    offer(offered) {
      for (const item of items()) item.disabled = !offered(item.dataset.format);
    },
  };
}
