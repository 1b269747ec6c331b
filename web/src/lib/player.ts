// The player's rule for seeking from outside (a click on a transcript message): jump when
// the shared position is more than half a second from the element's and is a new target.

export function externalSeekTarget(
  shared: number,
  elementTime: number,
  lastTarget: number | null,
  dragging: boolean,
): number | null {
  if (dragging) return null;
  if (Math.abs(shared - elementTime) <= 0.5) return null;
  if (lastTarget !== null && shared === lastTarget) return null;
  return shared;
}
