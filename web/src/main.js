// The documentation app's script: its only global is zedorazed, holding App.
export { App } from './app.js';
