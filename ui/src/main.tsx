import { render } from "preact";
import "./styles.css";
import { invoke } from "./bridge";

function Placeholder() {
  return <div class="card">Ramparo</div>;
}

render(<Placeholder />, document.getElementById("root")!);
// First bridge call at start-up.
invoke("get_screen_size").catch(() => {});
