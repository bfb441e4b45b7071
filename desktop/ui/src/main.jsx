import { render } from 'preact';
import { AppRoot } from './root.jsx';
import './style.css';
import { watchMotion } from './motion.js';

watchMotion();
render(<AppRoot />, document.getElementById('root'));
