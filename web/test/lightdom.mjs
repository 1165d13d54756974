// A light DOM (linkedom) installed as the globals that the app's modules use.
import { parseHTML } from 'linkedom';

const window = parseHTML('<!DOCTYPE html><html><head></head><body></body></html>');
Object.assign(globalThis, {
  window,
  document: window.document,
  Element: window.Element,
  HTMLElement: window.HTMLElement,
  Event: window.Event,
});
export const document = window.document;
