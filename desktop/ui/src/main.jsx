import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { initTransport } from './platform/adapter.js';
import { applyTheme, storedTheme } from './lib/theme.js';
import App from './App.jsx';

initTransport();
applyTheme(storedTheme());

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
