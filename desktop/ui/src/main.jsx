import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from './bridge.js';
import './style.css';

// Until the real interface is built: the application's name and what `about`
// tells of it, key by key in the order of the answer.
function About() {
  const [about, setAbout] = useState(null);
  const [problem, setProblem] = useState(null);
  useEffect(() => {
    invoke('about').then(setAbout, (e) =>
      setProblem(typeof e === 'string' ? e : 'Something went wrong. Nothing was changed.'),
    );
  }, []);
  if (problem) {
    return (
      <p class="notice error" role="alert">
        {problem}
      </p>
    );
  }
  if (!about) return <p class="muted">Loading…</p>;
  return (
    <dl class="about" id="about">
      {Object.entries(about).map(([key, value]) => (
        <div class="row" key={key}>
          <dt>{key}</dt>
          <dd>{String(value)}</dd>
        </div>
      ))}
    </dl>
  );
}

function App() {
  return (
    <main>
      <h1>Tarnwick</h1>
      <About />
    </main>
  );
}

render(<App />, document.getElementById('app'));
