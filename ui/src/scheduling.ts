// The panel window starts hidden, and a hidden web view never delivers an
// animation frame. Preact runs useEffect callbacks after the next frame (with
// a 35 ms timer as its fallback); here they run on the next task instead, so
// start-up work, polls and list loads never wait for a frame.
import { options } from "preact";

options.requestAnimationFrame = (flush: () => void) => {
  setTimeout(flush, 0);
};
