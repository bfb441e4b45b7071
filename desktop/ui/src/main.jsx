import { render } from 'preact';
import { AppRoot } from './root.jsx';
import './style.css';

render(<AppRoot />, document.getElementById('root'));
